// One-time gates for the process-wide objects.
#include "process_objects.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>

namespace quoril {
namespace {

// The first thread to need the object lets go of the interpreter lock while it takes the gate and
// retakes it to make the object; a thread arriving meanwhile waits at the gate without the lock,
// so it can never hold up the maker. Once made, the object is read with no gate at all.
class OnceObject {
 public:
  template <class Make>
  PyObject* get(Make make) {
    if (PyObject* object = object_.load(std::memory_order_acquire)) return object;
    PyThreadState* thread = PyEval_SaveThread();
    std::unique_lock gate(mutex_);
    PyEval_RestoreThread(thread);
    PyObject* object = object_.load(std::memory_order_relaxed);
    if (object == nullptr) {
      // A failure leaves the slot empty and the exception pending; the next caller tries again.
      object = make();
      if (object != nullptr) object_.store(object, std::memory_order_release);
    }
    return object;
  }

 private:
  std::mutex mutex_;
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
enum class OnceObjectId : std::size_t { kName, kAll, kAddNote, kInternalFailureType, kCount };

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
