#include "pipeline/screen_reader.h"

#include "core/logging.h"

#include <tesseract/baseapi.h>

#include <QElapsedTimer>
#include <QRegularExpression>

namespace zelvora {

ScreenReader::ScreenReader(QString languages, QString data_dir)
    : _languages(std::move(languages))
    , _data_dir(std::move(data_dir)) {}

ScreenReader::~ScreenReader() {
    std::lock_guard lock(_mutex);
    if (_api)
        _api->End();
}

QString ScreenReader::_load() {
    if (_api)
        return {};
    if (!_load_error.isEmpty())
        return _load_error;
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    const QByteArray dir = _data_dir.toLocal8Bit();
    if (api->Init(dir.isEmpty() ? nullptr : dir.constData(), _languages.toUtf8().constData(),
                  tesseract::OEM_DEFAULT) != 0) {
        _load_error = QStringLiteral("Texterkennung nicht verfügbar: die Sprachdaten %1 fehlen "
                                     "(Pakete tesseract-ocr-deu und tesseract-ocr-eng)")
                          .arg(_languages);
        qCWarning(lcWorker).noquote() << _load_error;
        return _load_error;
    }
    // A screen is laid out in blocks and columns: the automatic page layout finds them.
    api->SetPageSegMode(tesseract::PSM_AUTO);
    _api = std::move(api);
    return {};
}

ScreenReader::Result ScreenReader::read(const QImage &image) {
    if (image.isNull() || image.width() < 8 || image.height() < 8)
        return {{}, QStringLiteral("Der Bildschirm ist leer.")};
    // Grey is all the recognition uses; handing it over as such saves the library a copy.
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    std::lock_guard lock(_mutex);
    if (QString error = _load(); !error.isEmpty())
        return {{}, error};
    QElapsedTimer timer;
    timer.start();
    _api->SetImage(grey.constBits(), grey.width(), grey.height(), 1,
                   static_cast<int>(grey.bytesPerLine()));
    // Screens are shown at about 96 dpi; saying so keeps the library from guessing.
    _api->SetSourceResolution(96);
    std::unique_ptr<char[]> raw(_api->GetUTF8Text());
    _api->Clear();
    const QString text = tidy_ocr_text(raw ? QString::fromUtf8(raw.get()) : QString());
    qCInfo(lcWorker).noquote() << QStringLiteral("Screen read: %1 characters in %2 ms")
                                      .arg(text.size())
                                      .arg(timer.elapsed());
    return {text, {}};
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
