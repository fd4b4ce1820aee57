// The library that onefile-test-importer.exe imports.
extern "C" __declspec(dllexport) int onefile_test_answer() { return 42; }
