// One-time gates for the process-wide objects.
#include "process_objects.hpp"

#include <atomic>
#include <cstddef>

namespace quoril {
namespace {

// The first thread to need the object lets go of the interpreter lock while it takes the gate and
// retakes it to make the object; a thread arriving meanwhile waits at the gate without the lock,
// so it can never hold up the maker. Once made, the object is read with no gate at all.
//
// The gate is the interpreter's own lock type (PyThread_type_lock, in the stable ABI), made on
// first need: no C++ runtime library is needed for it (std::mutex lives in msvcp140.dll on
// Windows, whose layout of it changed between versions of the DLL).
class OnceObject {
 public:
  template <class Make>
  PyObject* get(Make make) {
    if (PyObject* object = object_.load(std::memory_order_acquire)) return object;
    PyThread_type_lock gate = this->gate();
    if (gate == nullptr) return PyErr_NoMemory();
    PyThreadState* thread = PyEval_SaveThread();
    PyThread_acquire_lock(gate, WAIT_LOCK);
    PyEval_RestoreThread(thread);
    PyObject* object = object_.load(std::memory_order_relaxed);
    if (object == nullptr) {
      // A failure leaves the slot empty and the exception pending; the next caller tries again.
      object = make();
      if (object != nullptr) object_.store(object, std::memory_order_release);
    }
    PyThread_release_lock(gate);
    return object;
  }

 private:
  // The gate, made by the first thread to need it; of two made at once, one is kept and the
  // other freed. NULL when none could be made.
  PyThread_type_lock gate() {
    if (PyThread_type_lock gate = gate_.load(std::memory_order_acquire)) return gate;
    PyThread_type_lock made = PyThread_allocate_lock();
    if (made == nullptr) return nullptr;
    PyThread_type_lock kept = nullptr;
    if (gate_.compare_exchange_strong(kept, made, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      return made;
    }
    PyThread_free_lock(made);
    return kept;
  }

  std::atomic<PyThread_type_lock> gate_{nullptr};
  std::atomic<PyObject*> object_{nullptr};
};

constexpr const char kInternalFailureDoc[] =
    "\n"
    "Raised when the native code of quoril_accel fails while it is called from Python.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so it will\n"
    "typically propagate all the way through the stack and make the interpreter exit.\n";

PyObject* make_interned(const char* text) {
  PyObject* name = PyUnicode_FromString(text);
  if (name != nullptr) PyUnicode_InternInPlace(&name);
  return name;
}

// The process-wide objects, one gate each.
enum class OnceObjectId : std::size_t {
  kName,
  kAll,
  kAddNote,
  kInternalFailureType,
  kBytesFind,
  kBytesSplit,
  kCount
};

// Never destroyed: the objects they hold live until the process ends.
OnceObject& gate_for(OnceObjectId id) {
  static OnceObject* gates = new OnceObject[static_cast<std::size_t>(OnceObjectId::kCount)];
  return gates[static_cast<std::size_t>(id)];
}

}  // namespace

PyObject* internal_failure_type() {
  return gate_for(OnceObjectId::kInternalFailureType).get([] {
    return PyErr_NewExceptionWithDoc("quoril_accel.InternalFailure", kInternalFailureDoc,
                                     PyExc_BaseException, nullptr);
  });
}

PyObject* bytes_find_method() {
  return gate_for(OnceObjectId::kBytesFind).get([] {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBytes_Type), "find");
  });
}

PyObject* bytes_split_method() {
  return gate_for(OnceObjectId::kBytesSplit).get([] {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBytes_Type), "split");
  });
}

PyObject* interned_name(InternedName which) {
  switch (which) {
    case InternedName::kName:
      return gate_for(OnceObjectId::kName).get([] { return make_interned("__name__"); });
    case InternedName::kAll:
      return gate_for(OnceObjectId::kAll).get([] { return make_interned("__all__"); });
    case InternedName::kAddNote:
      return gate_for(OnceObjectId::kAddNote).get([] { return make_interned("add_note"); });
  }
  return nullptr;
}

}  // namespace quoril
