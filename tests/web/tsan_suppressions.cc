// Read by ThreadSanitizer at start; no effect in other builds.
//
// The HTTP library is not instrumented: the first use of one of its
// function-local static strings (initialised under the C++ guard, whose fast
// path is an uninstrumented load) looks to the sanitizer like a write racing
// with the send that reads it on another worker (the library's own send, or
// the one of our front, web::HttpServer).
extern "C" const char* __tsan_default_suppressions() {
  return "race:httplib::detail::send_socket\n"
         "race:SendToClient\n";
}
