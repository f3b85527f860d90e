// The library's name, for tools that print what they were built with.
namespace wmv {
const char* library_name() { return "wmv_decoder"; }
}  // namespace wmv
