/*
 * Leaves `arguments` untouched and answers false for every line.
 */
#include "fuzz/platform_splitter.h"

bool platform_split(const Text&, std::vector<Text>*) { return false; }
