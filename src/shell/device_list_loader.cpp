#include "shell/device_list_loader.h"

#include "core/audio.h"
#include "core/logging.h"
#include "core/resources.h"

#include <exception>

namespace zelvora {

DeviceListLoader::DeviceListLoader(AudioDeviceList *devices)
    : _own(devices ? nullptr : std::make_unique<PortAudioDeviceList>(device_reader_path()))
    , _devices(devices ? *devices : *_own) {}

DeviceListLoader::~DeviceListLoader() {
    if (_reader.joinable() || _preparer.joinable())
        _devices.cancel();    // a reader process still at work is killed
    _reader = std::jthread(); // waits for a reading still going on
    _preparer = std::jthread();
}

void DeviceListLoader::read_inputs(AudioDeviceList &devices, Inputs &inputs) {
    devices.read_all([&] {
        const int n = devices.count();
        for (int i = 0; i < n; ++i) {
            const AudioDeviceInfo info = devices.device(i);
            if (info.max_input_channels > 0 && !is_alsa_plugin_device(info.name))
                inputs.emplace_back(info.name, i);
        }
    });
}

void DeviceListLoader::load(Delivered delivered) {
    _reader = std::jthread([this, delivered = std::move(delivered)] {
        Inputs inputs;
        QString failure;
        try {
            read_inputs(_devices, inputs);
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        // The destructor joins this thread before the mailbox goes, and a delivery still
        // waiting then is dropped with it.
        _mailbox.post([this, delivered, inputs = std::move(inputs), failure] {
            if (_reader.joinable())
                _reader.join(); // it has nothing left to do but end
            delivered(inputs, failure);
        });
    });
}

void DeviceListLoader::prepare_capture() {
    _preparer = std::jthread([this] {
        _devices.prepare_capture();
        qCDebug(lcApp) << "Capture prepared for the first press";
    });
}

} // namespace zelvora
