#pragma once
// ScreenReader: the text of a screenshot, read on this machine with Tesseract (German and
// English at once). Reading blocks for a while: never call it on the GUI thread.

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <atomic>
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
    // (empty: Tesseract's own default, or TESSDATA_PREFIX). `readers`: how many parts of the
    // page are read at once, each on a thread of its own (0: one per core, at most 4).
    explicit ScreenReader(QString languages = QStringLiteral("deu+eng"), QString data_dir = {},
                          int readers = 0);
    ~ScreenReader();

    // The most characters (Unicode code points) of screen text the service takes with a
    // question (its `limits.max_screen_chars`); a longer text is cut to it with a note.
    static constexpr int kMaxChars = 20000;

    struct Result {
        QString text;  // the words as Tesseract laid them out, blank lines squeezed, at most
                       // kMaxChars
        QString error; // why nothing could be read (no language data, an empty image)
    };
    // Reads `image`. The languages are loaded at the first call and kept. Any thread; calls
    // take turns.
    Result read(const QImage &image);
    // Ends a reading under way at its next word, and every later one at once (the program is
    // closing). Any thread.
    void cancel() { _cancelled = true; }
    // How many parts of a page are read at once.
    int readers() const { return _readers; }

private:
    QString _load();
    QString _read_in_pieces(const QImage &grey);
    struct TessDelete {
        void operator()(tesseract::TessBaseAPI *api) const;
    };

    QString _languages;
    QString _data_dir;
    int _readers;
    std::mutex _mutex;
    // One per reader, loaded at first.
    std::vector<std::unique_ptr<tesseract::TessBaseAPI, TessDelete>> _apis;
    QString _load_error;
    std::atomic<bool> _cancelled{false};
};

// A part of the page read on its own: consecutive lines of one paragraph of Tesseract's layout.
struct PagePiece {
    int paragraph; // the paragraph's place in the page's reading order
    QRect area;    // the lines' bounding box
};
// How to share a page laid out as `paragraphs` (each its lines' boxes in reading order) among
// `readers`: each paragraph whole for one, else cut between its lines into runs of about an
// eighth of a reader's share of the ink, so that readers that take the next piece when done
// end together. A piece is never cut through a line. In reading order.
std::vector<PagePiece> plan_pieces(const std::vector<QList<QRect>> &paragraphs, int readers);

// `text` cut to `limit` code points at the end of a line, with a note at its end that says how
// much was left out (the note counted in); a shorter text as it is.
QString cap_screen_text(const QString &text, int limit = ScreenReader::kMaxChars);

// Tesseract's text tidied for a prompt: trailing blanks gone, runs of blank lines made one.
QString tidy_ocr_text(const QString &raw);

} // namespace zelvora
