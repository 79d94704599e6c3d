// Placeholder splitter until the scan lands.
#include "multipart/split_sections.hpp"

namespace quoril::multipart {

Outcome split_sections(std::string_view body, std::string_view delimiter) {
  (void)body;
  if (delimiter.empty()) return Failure::type_error(kEmptyDelimiter);
  return require_object(PyList_New(0));
}

}  // namespace quoril::multipart
