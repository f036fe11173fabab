#pragma once
// Tesseract, loaded at the first screen reading (see tesseract_library.cpp).

#include <string>

namespace zelvora {

// Why Tesseract could not be loaded, in English for the log; empty once it is (and where it
// is linked). Loads it when nothing has yet.
std::string tesseract_load_error();

// `name` from Tesseract or a library it brings (its OpenMP), null when there is none.
void *tesseract_symbol(const char *name);

} // namespace zelvora
