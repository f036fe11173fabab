// Tesseract is loaded at the first screen reading, not with the program: with Leptonica and
// the image codecs it brings it added a good part of the libraries mapped at every start, for a
// hotkey many runs never press. The screen reader calls Tesseract's C interface as usual; these
// definitions load the library once and pass each call on. A library that can't be loaded
// makes TessBaseAPICreate return null, and `tesseract_load_error` says why.

#include "pipeline/tesseract_library.h"

#ifdef ZELVORA_LOAD_TESSERACT

#include "core/shared_library.h"

#include <tesseract/capi.h>

#include <string>
#include <type_traits>

namespace {

// X(return type, name, parameters, arguments, result when not loaded)
#define ZELVORA_TESSERACT_FUNCTIONS(X)                                                             \
    X(TessBaseAPI *, TessBaseAPICreate, (), (), nullptr)                                           \
    X(void, TessBaseAPIDelete, (TessBaseAPI * h), (h), void())                                     \
    X(int, TessBaseAPIInit2,                                                                       \
      (TessBaseAPI * h, const char *datapath, const char *language, TessOcrEngineMode oem),        \
      (h, datapath, language, oem), -1)                                                            \
    X(void, TessBaseAPISetPageSegMode, (TessBaseAPI * h, TessPageSegMode mode), (h, mode), void()) \
    X(void, TessBaseAPISetImage,                                                                   \
      (TessBaseAPI * h, const unsigned char *data, int width, int height, int bytes_per_pixel,     \
       int bytes_per_line),                                                                        \
      (h, data, width, height, bytes_per_pixel, bytes_per_line), void())                           \
    X(void, TessBaseAPISetSourceResolution, (TessBaseAPI * h, int ppi), (h, ppi), void())          \
    X(int, TessBaseAPIRecognize, (TessBaseAPI * h, ETEXT_DESC * monitor), (h, monitor), -1)        \
    X(char *, TessBaseAPIGetUTF8Text, (TessBaseAPI * h), (h), nullptr)                             \
    X(void, TessDeleteText, (const char *text), (text), void())                                    \
    X(void, TessBaseAPIClear, (TessBaseAPI * h), (h), void())                                      \
    X(void, TessBaseAPIEnd, (TessBaseAPI * h), (h), void())                                        \
    X(TessPageIterator *, TessBaseAPIAnalyseLayout, (TessBaseAPI * h), (h), nullptr)               \
    X(void, TessPageIteratorDelete, (TessPageIterator * it), (it), void())                         \
    X(void, TessPageIteratorBegin, (TessPageIterator * it), (it), void())                          \
    X(BOOL, TessPageIteratorNext, (TessPageIterator * it, TessPageIteratorLevel level),            \
      (it, level), 0)                                                                              \
    X(BOOL, TessPageIteratorIsAtFinalElement,                                                      \
      (const TessPageIterator *it, TessPageIteratorLevel level, TessPageIteratorLevel element),    \
      (it, level, element), 0)                                                                     \
    X(BOOL, TessPageIteratorBoundingBox,                                                           \
      (const TessPageIterator *it, TessPageIteratorLevel level, int *left, int *top, int *right,   \
       int *bottom),                                                                               \
      (it, level, left, top, right, bottom), 0)                                                    \
    X(TessPolyBlockType, TessPageIteratorBlockType, (const TessPageIterator *it), (it),            \
      tesseract::PT_UNKNOWN)

struct TesseractApi {
    // NOLINTBEGIN(bugprone-macro-parentheses): the table's macro pastes a return type and a
    // parameter list into a declaration, where parentheses can't go.
#define ZELVORA_TESS_POINTER(ret, name, params, args, fallback) ret(*name) params = nullptr;
    ZELVORA_TESSERACT_FUNCTIONS(ZELVORA_TESS_POINTER)
#undef ZELVORA_TESS_POINTER
    // NOLINTEND(bugprone-macro-parentheses)
    zelvora::SharedLibrary library{ZELVORA_LOAD_TESSERACT};
    bool loaded = false;
};

// Loaded once and kept: the trained data it holds is what the next reading needs.
const TesseractApi &api() {
    static const TesseractApi loaded = [] {
        TesseractApi result;
#define ZELVORA_TESS_RESOLVE(ret, name, params, args, fallback)                                    \
    result.library.resolve(result.name, #name);
        ZELVORA_TESSERACT_FUNCTIONS(ZELVORA_TESS_RESOLVE)
#undef ZELVORA_TESS_RESOLVE
        result.loaded = result.library.loaded();
        return result;
    }();
    return loaded;
}

} // namespace

namespace zelvora {

std::string tesseract_load_error() {
    return api().loaded ? std::string() : "Tesseract could not be loaded: " + api().library.error();
}

void *tesseract_symbol(const char *name) {
    // The library's lookup also searches what it brought with it.
    return api().library.symbol(name);
}

} // namespace zelvora

extern "C" {
#define ZELVORA_TESS_FORWARD(ret, name, params, args, fallback)                                    \
    ret name params {                                                                              \
        const TesseractApi &tess = api();                                                          \
        return tess.loaded ? tess.name args : static_cast<ret>(fallback);                          \
    }
ZELVORA_TESSERACT_FUNCTIONS(ZELVORA_TESS_FORWARD)
#undef ZELVORA_TESS_FORWARD
}

#else // linked

#include <dlfcn.h>

namespace zelvora {

std::string tesseract_load_error() {
    return {};
}

void *tesseract_symbol(const char *name) {
    return dlsym(RTLD_DEFAULT, name);
}

} // namespace zelvora

#endif
