#include "pipeline/screen_reader.h"

#include "core/logging.h"
#include "pipeline/tesseract_library.h"

#include <tesseract/capi.h>

#include <QElapsedTimer>

#include <algorithm>
#include <future>
#include <thread>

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

// A row with no ink: every pixel within a small step of the row's first.
bool blank_row(const QImage &grey, int row) {
    const uchar *line = grey.constScanLine(row);
    const int first = line[0];
    for (int x = 1; x < grey.width(); ++x)
        if (std::abs(line[x] - first) > 24)
            return false;
    return true;
}

QString read_band(tesseract::TessBaseAPI &api, const QImage &band,
                  const std::atomic<bool> &cancelled) {
    read_without_openmp_teams();
    TessBaseAPISetImage(&api, band.constBits(), band.width(), band.height(), 1,
                        static_cast<int>(band.bytesPerLine()));
    // Screens are shown at about 96 dpi; saying so keeps the library from guessing.
    TessBaseAPISetSourceResolution(&api, 96);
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

} // namespace

ScreenReader::ScreenReader(QString languages, QString data_dir, int bands)
    : _languages(std::move(languages))
    , _data_dir(std::move(data_dir))
    , _bands(bands > 0 ? bands
                       : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4)) {}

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
    for (int i = 0; i < _bands; ++i) {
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
        // A screen is laid out in blocks and columns: the automatic page layout finds them.
        TessBaseAPISetPageSegMode(api.get(), tesseract::PSM_AUTO);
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
    const int bands = std::min(static_cast<int>(_apis.size()), std::max(1, grey.height() / 64));
    QList<int> starts =
        band_starts(grey.height(), bands, [&grey](int row) { return blank_row(grey, row); });
    starts << grey.height();
    std::vector<std::future<QString>> parts;
    for (int i = 0; i + 1 < starts.size(); ++i) {
        const QImage band = grey.copy(0, starts[i], grey.width(), starts[i + 1] - starts[i]);
        parts.push_back(
            std::async(std::launch::async, [this, api = _apis[static_cast<size_t>(i)].get(), band] {
                return read_band(*api, band, _cancelled);
            }));
    }
    QStringList texts;
    for (auto &part : parts)
        texts << part.get();
    if (_cancelled)
        return {{}, QStringLiteral("abgebrochen")};
    const QString text = tidy_ocr_text(texts.join(QStringLiteral("\n\n")));
    qCInfo(lcWorker).noquote() << QStringLiteral("Screen read: %1 characters in %2 ms")
                                      .arg(text.size())
                                      .arg(timer.elapsed());
    return {text, {}};
}

QList<int> band_starts(int height, int bands, const std::function<bool(int)> &blank) {
    QList<int> starts{0};
    const int reach = height / (4 * std::max(1, bands)); // how far from the even split to look
    for (int i = 1; i < bands; ++i) {
        const int even = height * i / bands;
        int cut = even;
        for (int d = 0; d <= reach; ++d) {
            if (even - d > starts.last() && blank(even - d)) {
                cut = even - d;
                break;
            }
            if (even + d < height && blank(even + d)) {
                cut = even + d;
                break;
            }
        }
        starts << cut;
    }
    return starts;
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
