// A program that imports a function from a library beside it when it loads, as most programs
// do: a damaged or missing library stops it before its first line. Ends with the library's
// answer, so that a test sees that both loaded.
extern "C" __declspec(dllimport) int onefile_test_answer();

int main() { return onefile_test_answer(); }
