// The library the sample program finds in its own folder.
extern "C" __declspec(dllexport) const char* greeting() {
  return "Hello from a packed application.";
}
