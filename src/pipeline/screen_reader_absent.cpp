// ScreenReader for a build without Tesseract (the Windows build, until its SDK has Tesseract
// and Leptonica): every reading ends with the reason, which the window shows where the
// screen's text would have gone.

#include "pipeline/screen_reader.h"

#include <QThread>

#include <algorithm>

// Only named by the list of readers, which stays empty here; this build links no Tesseract.
namespace tesseract {
class TessBaseAPI {};
} // namespace tesseract

namespace zelvora {

ScreenReader::ScreenReader(QString languages, QString data_dir, int readers)
    : _languages(std::move(languages))
    , _data_dir(std::move(data_dir))
    , _readers(readers > 0 ? readers : std::clamp(QThread::idealThreadCount(), 1, 4)) {}

void ScreenReader::TessDelete::operator()(tesseract::TessBaseAPI *api) const {
    delete api;
}

ScreenReader::~ScreenReader() = default;

ScreenReader::Result ScreenReader::read(const QImage &) {
    return {{},
            QStringLiteral("Texterkennung nicht verfügbar: diese Ausgabe enthält Tesseract "
                           "nicht")};
}

} // namespace zelvora
