#pragma once
// DeviceListLoader: the microphone list, read on a thread of the loader's own and handed to
// the GUI thread whole, and the first capture prepared on another, so that neither the
// window's first paint nor the first press waits for the audio library. The loader owns both
// threads and joins them before it goes; a reading still at work then is asked to end, and
// what it would have delivered is dropped with the loader.

#include "core/mailbox.h"

#include <QString>

#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace zelvora {

class AudioDeviceList;

class DeviceListLoader {
public:
    // An input device's name and its position in the audio library's whole list.
    using Inputs = std::vector<std::pair<QString, int>>;
    // Runs on the GUI thread with the microphones read, and the failure that cut the reading
    // short (empty when none): the items read before a failure remain.
    using Delivered = std::function<void(const Inputs &inputs, const QString &failure)>;

    // devices: the audio device table; null means PortAudio's, read by the reader process.
    // It must outlive the loader. Made on the GUI thread, where the list is delivered.
    explicit DeviceListLoader(AudioDeviceList *devices);
    // Asks a reading or preparation at work to end, and joins both threads.
    ~DeviceListLoader();

    DeviceListLoader(const DeviceListLoader &) = delete;
    DeviceListLoader &operator=(const DeviceListLoader &) = delete;

    // Starts the one reading of the list; `delivered` runs once, on the GUI thread, unless the
    // loader goes first. GUI thread, once.
    void load(Delivered delivered);
    // Opens what the first capture needs (PortAudio's initialisation) on the loader's other
    // thread. GUI thread, once.
    void prepare_capture();

    // The input devices of `devices` a user would name, by position: ALSA's plugin devices are
    // left out. Runs a reading of the list; throws where the reading fails, after `inputs`
    // got what was read before.
    static void read_inputs(AudioDeviceList &devices, Inputs &inputs);

private:
    std::unique_ptr<AudioDeviceList> _own; // PortAudio's, when none was given
    AudioDeviceList &_devices;
    Mailbox _mailbox;       // the way back to the GUI thread; outlives both threads
    std::jthread _reader;   // joined when its list arrives, or by the destructor
    std::jthread _preparer; // joined by the destructor
};

} // namespace zelvora
