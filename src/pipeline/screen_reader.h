#pragma once
// ScreenReader: the text of a screenshot, read on this machine with Tesseract (German and
// English at once). Reading blocks for a while: never call it on the GUI thread.

#include <QImage>
#include <QString>

#include <memory>
#include <mutex>

namespace tesseract {
class TessBaseAPI;
}

namespace zelvora {

class ScreenReader {
public:
    // `languages`: Tesseract's names joined with "+"; `data_dir`: where its trained data lies
    // (empty: Tesseract's own default, or TESSDATA_PREFIX).
    explicit ScreenReader(QString languages = QStringLiteral("deu+eng"), QString data_dir = {});
    ~ScreenReader();

    struct Result {
        QString text;  // the words as Tesseract laid them out, blank lines squeezed
        QString error; // why nothing could be read (no language data, an empty image)
    };
    // Reads `image`. The languages are loaded at the first call and kept. Any thread; calls
    // take turns.
    Result read(const QImage &image);

private:
    QString _load();

    QString _languages;
    QString _data_dir;
    std::mutex _mutex;
    std::unique_ptr<tesseract::TessBaseAPI> _api; // loaded at the first read
    QString _load_error;
};

// Tesseract's text tidied for a prompt: trailing blanks gone, runs of blank lines made one.
QString tidy_ocr_text(const QString &raw);

} // namespace zelvora
