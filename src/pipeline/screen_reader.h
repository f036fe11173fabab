#pragma once
// ScreenReader: the text of a screenshot, read on this machine with Tesseract (German and
// English at once). Reading blocks for a while: never call it on the GUI thread.

#include <QImage>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tesseract {
class TessBaseAPI;
}

namespace zelvora {

class ScreenReader {
public:
    // `languages`: Tesseract's names joined with "+"; `data_dir`: where its trained data lies
    // (empty: Tesseract's own default, or TESSDATA_PREFIX). `bands`: how many horizontal
    // bands are read at once, each on a thread of its own (0: one per core, at most 4).
    explicit ScreenReader(QString languages = QStringLiteral("deu+eng"), QString data_dir = {},
                          int bands = 0);
    ~ScreenReader();

    struct Result {
        QString text;  // the words as Tesseract laid them out, blank lines squeezed
        QString error; // why nothing could be read (no language data, an empty image)
    };
    // Reads `image`. The languages are loaded at the first call and kept. Any thread; calls
    // take turns.
    Result read(const QImage &image);
    // Ends a reading under way at its next word, and every later one at once (the program is
    // closing). Any thread.
    void cancel() { _cancelled = true; }

private:
    QString _load();
    struct TessDelete {
        void operator()(tesseract::TessBaseAPI *api) const;
    };

    QString _languages;
    QString _data_dir;
    int _bands;
    std::mutex _mutex;
    // One per band, loaded at first.
    std::vector<std::unique_ptr<tesseract::TessBaseAPI, TessDelete>> _apis;
    QString _load_error;
    std::atomic<bool> _cancelled{false};
};

// Where to cut a page of `height` rows into `bands` horizontal bands: near each even split, a
// row that `blank` says holds no text, so that no line is cut in two (the even split where
// none is near). Returns the bands' first rows, the first 0.
QList<int> band_starts(int height, int bands, const std::function<bool(int row)> &blank);

// Tesseract's text tidied for a prompt: trailing blanks gone, runs of blank lines made one.
QString tidy_ocr_text(const QString &raw);

} // namespace zelvora
