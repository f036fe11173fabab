#include "pipeline/screen_reader.h"

#include "core/logging.h"
#include "pipeline/tesseract_library.h"

#include <tesseract/capi.h>

#include <QElapsedTimer>
#include <QLocale>
#include <QThread>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>

namespace zelvora {

namespace {

// Tesseract asks OpenMP for four threads per line whatever the machine has; on two cores they
// spin against each other and a page takes five times as long. Each reading thread runs its
// band alone instead (the bands are the parallelism), set on that thread, as OpenMP keeps the
// setting per thread. Looked up at run time: the library's OpenMP is the one to tell.
void read_without_openmp_teams() {
    using SetLevels = void (*)(int);
    static const auto set_levels =
        reinterpret_cast<SetLevels>(tesseract_symbol("omp_set_max_active_levels"));
    if (set_levels)
        set_levels(0);
}

// The page, or a piece of it, handed to `api` as the image to read.
void set_image(tesseract::TessBaseAPI &api, const QImage &grey, TessPageSegMode mode) {
    TessBaseAPISetImage(&api, grey.constBits(), grey.width(), grey.height(), 1,
                        static_cast<int>(grey.bytesPerLine()));
    // Screens are shown at about 96 dpi; saying so keeps the library from guessing.
    TessBaseAPISetSourceResolution(&api, 96);
    TessBaseAPISetPageSegMode(&api, mode);
}

// Recognises what `api` holds (with the layout it found already, if it did) and lets go of it.
QString recognize(tesseract::TessBaseAPI &api, const std::atomic<bool> &cancelled) {
    // The library asks between words whether to go on: a closing program doesn't wait.
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = [](void *flag, int) {
        return static_cast<const std::atomic<bool> *>(flag)->load();
    };
    monitor.cancel_this = const_cast<std::atomic<bool> *>(&cancelled);
    QString text;
    if (TessBaseAPIRecognize(&api, &monitor) == 0 && !cancelled) {
        char *raw = TessBaseAPIGetUTF8Text(&api);
        text = raw ? QString::fromUtf8(raw) : QString();
        TessDeleteText(raw);
    }
    TessBaseAPIClear(&api);
    return text;
}

// The text of the page `api` holds as the library's own layout analysis finds it (columns,
// blocks, paragraphs, captions, tables), in reading order: each paragraph its lines' boxes.
std::vector<QList<QRect>> text_paragraphs(tesseract::TessBaseAPI &api) {
    std::vector<QList<QRect>> paragraphs;
    const std::unique_ptr<TessPageIterator, void (*)(TessPageIterator *)> it(
        TessBaseAPIAnalyseLayout(&api), &TessPageIteratorDelete);
    if (!it)
        return paragraphs;
    TessPageIteratorBegin(it.get());
    do {
        if (!tesseract::PTIsTextType(TessPageIteratorBlockType(it.get())))
            continue;
        QList<QRect> lines;
        do {
            int left = 0, top = 0, right = 0, bottom = 0;
            if (TessPageIteratorBoundingBox(it.get(), tesseract::RIL_TEXTLINE, &left, &top, &right,
                                            &bottom))
                lines << QRect(left, top, right - left, bottom - top);
        } while (!TessPageIteratorIsAtFinalElement(it.get(), tesseract::RIL_PARA,
                                                   tesseract::RIL_TEXTLINE) &&
                 TessPageIteratorNext(it.get(), tesseract::RIL_TEXTLINE));
        if (!lines.isEmpty())
            paragraphs.push_back(std::move(lines));
    } while (TessPageIteratorNext(it.get(), tesseract::RIL_PARA));
    return paragraphs;
}

// The grey most of `image` is: its background.
uchar background_of(const QImage &grey) {
    std::array<int, 256> counts{};
    for (int y = 0; y < grey.height(); ++y) {
        const uchar *line = grey.constScanLine(y);
        for (int x = 0; x < grey.width(); ++x)
            ++counts[line[x]];
    }
    return static_cast<uchar>(std::max_element(counts.begin(), counts.end()) - counts.begin());
}

// Reads the lines of `page` within `area` alone: copied onto a margin of their own background,
// as the recogniser wants some room around a line, without the ink of what lies beside them.
QString read_piece(tesseract::TessBaseAPI &api, const QImage &page, const QRect &area,
                   const std::atomic<bool> &cancelled) {
    constexpr int kMargin = 10;
    const QImage part = page.copy(area);
    QImage canvas(part.width() + 2 * kMargin, part.height() + 2 * kMargin,
                  QImage::Format_Grayscale8);
    canvas.fill(background_of(part));
    for (int y = 0; y < part.height(); ++y)
        std::memcpy(canvas.scanLine(y + kMargin) + kMargin, part.constScanLine(y),
                    static_cast<std::size_t>(part.width()));
    set_image(api, canvas, tesseract::PSM_SINGLE_BLOCK);
    return recognize(api, cancelled);
}

} // namespace

ScreenReader::ScreenReader(QString languages, QString data_dir, int readers)
    : _languages(std::move(languages))
    , _data_dir(std::move(data_dir))
    // The cores this process may run on (a container's or taskset's share, not the machine's).
    , _readers(readers > 0 ? readers : std::clamp(QThread::idealThreadCount(), 1, 4)) {}

void ScreenReader::TessDelete::operator()(tesseract::TessBaseAPI *api) const {
    TessBaseAPIEnd(api);
    TessBaseAPIDelete(api);
}

ScreenReader::~ScreenReader() {
    std::lock_guard lock(_mutex);
    _apis.clear();
}

QString ScreenReader::_load() {
    if (!_apis.empty())
        return {};
    if (!_load_error.isEmpty())
        return _load_error;
    if (const std::string why = tesseract_load_error(); !why.empty()) {
        _load_error =
            QStringLiteral("Texterkennung nicht verfügbar: ") + QString::fromStdString(why);
        qCWarning(lcWorker).noquote() << _load_error;
        return _load_error;
    }
    const QByteArray dir = _data_dir.toLocal8Bit();
    for (int i = 0; i < _readers; ++i) {
        std::unique_ptr<tesseract::TessBaseAPI, TessDelete> api(TessBaseAPICreate());
        // The recognising network alone: the older engine beside it doubles the time.
        if (!api ||
            TessBaseAPIInit2(api.get(), dir.isEmpty() ? nullptr : dir.constData(),
                             _languages.toUtf8().constData(), tesseract::OEM_LSTM_ONLY) != 0) {
            _apis.clear();
            _load_error = QStringLiteral("Texterkennung nicht verfügbar: die Sprachdaten %1 "
                                         "fehlen (Pakete tesseract-ocr-deu und tesseract-ocr-eng)")
                              .arg(_languages);
            qCWarning(lcWorker).noquote() << _load_error;
            return _load_error;
        }
        _apis.push_back(std::move(api));
    }
    return {};
}

ScreenReader::Result ScreenReader::read(const QImage &image) {
    if (image.isNull() || image.width() < 8 || image.height() < 8)
        return {{}, QStringLiteral("Der Bildschirm ist leer.")};
    // Grey is all the recognition uses; handing it over as such saves the library a copy.
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    std::lock_guard lock(_mutex);
    if (_cancelled)
        return {{}, QStringLiteral("abgebrochen")};
    if (QString error = _load(); !error.isEmpty())
        return {{}, error};
    QElapsedTimer timer;
    timer.start();
    QString text;
    if (_apis.size() == 1) {
        read_without_openmp_teams();
        // A screen is laid out in blocks and columns: the automatic page layout finds them.
        set_image(*_apis[0], grey, tesseract::PSM_AUTO);
        text = recognize(*_apis[0], _cancelled);
    } else {
        text = _read_in_pieces(grey);
    }
    if (_cancelled)
        return {{}, QStringLiteral("abgebrochen")};
    text = tidy_ocr_text(text);
    const qsizetype read_size = text.size();
    text = cap_screen_text(text);
    qCInfo(lcWorker).noquote()
        << QStringLiteral("Screen read: %1 characters in %2 ms%3")
               .arg(read_size)
               .arg(timer.elapsed())
               .arg(text.size() < read_size
                        ? QStringLiteral(", cut to %1 for the service").arg(text.size())
                        : QString());
    return {text, {}};
}

// The page's layout is found once, by the library's own analysis, and its lines are shared
// among the readers in pieces of whole lines: a cut between rows of the page would go through
// whatever line of text crosses it, and a desktop seldom has a row free of ink from edge to
// edge (a window's frame, a side bar, a scroll bar). The readers take the next piece as they
// finish, and the pieces' texts are joined in the page's reading order.
QString ScreenReader::_read_in_pieces(const QImage &grey) {
    read_without_openmp_teams();
    tesseract::TessBaseAPI &first = *_apis[0];
    set_image(first, grey, tesseract::PSM_AUTO);
    const std::vector<PagePiece> pieces =
        plan_pieces(text_paragraphs(first), static_cast<int>(_apis.size()));
    if (pieces.size() <= 1) // nothing to share: the layout just found is read on
        return recognize(first, _cancelled);
    TessBaseAPIClear(&first);

    std::vector<QString> texts(pieces.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::future<void>> readers;
    for (std::size_t r = 0; r < std::min(_apis.size(), pieces.size()); ++r)
        readers.push_back(std::async(std::launch::async, [&, api = _apis[r].get()] {
            read_without_openmp_teams();
            for (std::size_t i = next++; i < pieces.size() && !_cancelled; i = next++)
                texts[i] = read_piece(*api, grey, pieces[i].area, _cancelled);
        }));
    for (auto &reader : readers)
        reader.get();

    // Lines of one paragraph stay together; paragraphs are apart by a blank line, as the
    // library writes a whole page.
    QString text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        QString part = texts[i];
        while (!part.isEmpty() && part.back().isSpace())
            part.chop(1);
        if (i > 0)
            text += pieces[i].paragraph == pieces[i - 1].paragraph ? QStringLiteral("\n")
                                                                   : QStringLiteral("\n\n");
        text += part;
    }
    return text;
}

std::vector<PagePiece> plan_pieces(const std::vector<QList<QRect>> &paragraphs, int readers) {
    const auto ink = [](const QRect &line) { return double(line.width()) * line.height(); };
    double total = 0;
    for (const QList<QRect> &lines : paragraphs)
        for (const QRect &line : lines)
            total += ink(line);
    const double share = total / (8.0 * std::max(1, readers));
    std::vector<PagePiece> pieces;
    for (std::size_t p = 0; p < paragraphs.size(); ++p) {
        const QList<QRect> &lines = paragraphs[p];
        for (qsizetype first = 0; first < lines.size();) {
            qsizetype end = first + 1;
            double size = ink(lines[first]);
            while (end < lines.size() && (readers <= 1 || size + ink(lines[end]) <= share))
                size += ink(lines[end++]);
            QRect area;
            for (qsizetype i = first; i < end; ++i)
                area |= lines[i];
            // A little room above and below for what a line's box may leave out (accents,
            // umlauts' dots), never reaching into the paragraph's next or previous line.
            const int room = std::max(1, lines[first].height() / 4);
            int top = area.top() - room, bottom = area.bottom() + room;
            if (first > 0)
                top = std::max(top, lines[first - 1].bottom() + 1);
            if (end < lines.size())
                bottom = std::min(bottom, lines[end].top() - 1);
            area.setTop(std::max(0, std::min(top, area.top())));
            area.setBottom(std::max(bottom, area.bottom()));
            pieces.push_back({static_cast<int>(p), area});
            first = end;
        }
    }
    return pieces;
}

QString cap_screen_text(const QString &text, int limit) {
    // Counted as the service counts: code points, so a character beyond the BMP is one.
    const auto points = [](QStringView t) {
        qsizetype n = 0;
        for (QChar c : t)
            n += !c.isLowSurrogate();
        return n;
    };
    const qsizetype total = points(text);
    if (total <= limit)
        return text;
    const QLocale german(QLocale::German);
    const auto note = [&](qsizetype left_out) {
        return QStringLiteral("\n[Bildschirmtext gekürzt: die letzten %1 von %2 Zeichen fehlen]")
            .arg(german.toString(left_out), german.toString(total));
    };
    // The note's length with the most digits it can have.
    const qsizetype room = limit - points(note(total));
    if (room <= 0)
        return {};
    qsizetype end = 0;
    for (qsizetype n = 0; end < text.size() && n < room; ++end)
        n += !text[end].isLowSurrogate();
    if (end < text.size() && text[end].isLowSurrogate())
        --end; // never half a character
    // At the end of a line where one ends in the kept text's later half.
    if (const qsizetype line_end = text.lastIndexOf(u'\n', end); line_end > end / 2)
        end = line_end;
    QString kept = text.left(end);
    while (!kept.isEmpty() && kept.back().isSpace())
        kept.chop(1);
    return kept + note(total - points(kept));
}

QString tidy_ocr_text(const QString &raw) {
    QStringList lines;
    bool blank_before = true; // no blank line at the start
    for (const QString &line : raw.split(u'\n')) {
        QString l = line;
        while (!l.isEmpty() && l.back().isSpace())
            l.chop(1);
        if (l.isEmpty()) {
            if (!blank_before)
                lines << QString();
            blank_before = true;
            continue;
        }
        lines << l;
        blank_before = false;
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines.join(u'\n');
}

} // namespace zelvora
