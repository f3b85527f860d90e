// The library's name, for tools that print what they were built with.
namespace qo_mpeg2 {
const char* library_name() { return "qo_mpeg2_decoder"; }
}  // namespace qo_mpeg2
