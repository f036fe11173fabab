// Windows: WASAPI loopback of the default render endpoint, event-driven (an event-driven
// loopback stream needs Windows 10 1703 or later), in the shared-mode mix format, converted to
// 16 kHz mono s16 by SystemAudioConverter. A loopback stream delivers no packets while nothing
// plays, so a wait that times out without one hands on silence for the time waited: the
// socket keeps getting audio at the microphone's pace. Built only on Windows.

#include "platform/system_audio.h"
#include "platform/win/win_text.h"

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zelvora {

namespace {

constexpr REFERENCE_TIME kBufferDuration = 2000000; // 200 ms in 100 ns units
// Half of kBufferDuration, so packets are looked for at least twice in the time the buffer holds,
// even without an event. It is also the length of silence handed on after an empty wait.
constexpr DWORD kWaitMs = 100;

// The sub-format GUID of IEEE float samples (KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), spelt out so
// that no GUID library is needed.
constexpr GUID kSubtypeFloat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

std::string hresult_text(HRESULT hr) {
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED)
        return "the output device went away";
    if (hr == AUDCLNT_E_SERVICE_NOT_RUNNING)
        return "the Windows audio service is not running";
    if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
        return "no default output device";
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(hr));
    const std::string message = system_message(static_cast<DWORD>(hr));
    return message.empty() ? std::string("error ") + code : message + " (" + code + ")";
}

void check(HRESULT hr, const char *step) {
    if (FAILED(hr))
        throw std::runtime_error(std::string(step) + ": " + hresult_text(hr));
}

// Owns one COM reference and releases it at the end of the scope. Don't copy it, since both copies
// would release the same reference, and fill it through out() only once, since out() does not
// release a pointer already held.
template <typename T> struct ComPtr {
    T *p = nullptr;
    ~ComPtr() {
        if (p)
            p->Release();
    }
    T **out() { return &p; }
    T *operator->() const { return p; }
};

FrameFormat frame_format(const WAVEFORMATEX *wfx) {
    bool subformat_float = false;
    int valid_bits = wfx->wBitsPerSample;
    // The sub-format and valid bits lie in the 22 bytes after the plain WAVEFORMATEX; with a
    // smaller cbSize, reading them would go past the structure.
    if (wfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE && wfx->cbSize >= 22) {
        const auto *ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(wfx);
        subformat_float = IsEqualGUID(ext->SubFormat, kSubtypeFloat) != FALSE;
        valid_bits = ext->Samples.wValidBitsPerSample;
    }
    return windows_frame_format(wfx->wFormatTag, subformat_float, wfx->wBitsPerSample, valid_bits,
                                wfx->nChannels, static_cast<int>(wfx->nSamplesPerSec),
                                wfx->nBlockAlign);
}

class WasapiSystemAudio final : public SystemAudioCapture {
public:
    // A manual-reset event: once close has set it, it stays set, so the loop sees the stop even if
    // it was busy with packets at that moment.
    WasapiSystemAudio()
        : _stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~WasapiSystemAudio() override {
        // The thread waits on _stop, so it must be joined before the handle is closed.
        close();
        if (_stop)
            CloseHandle(_stop);
    }

    // Starts the thread and blocks until run reports through the promise: a value once the stream
    // is started, or the exception that ended the set-up, which is rethrown here after the join.
    // _open_close is held throughout, so a close from another thread waits until the opening is
    // decided.
    void open(Block on_block, Failure on_failure) override {
        std::lock_guard guard(_open_close);
        if (_thread.joinable())
            throw std::logic_error("system audio capture opened twice");
        if (!_stop)
            throw std::runtime_error("cannot create an event: " +
                                     hresult_text(HRESULT_FROM_WIN32(GetLastError())));
        std::promise<void> opened;
        std::future<void> result = opened.get_future();
        _thread = std::thread(
            [this, on_block = std::move(on_block), on_failure = std::move(on_failure),
             opened = std::move(opened)]() mutable { run(on_block, on_failure, opened); });
        try {
            result.get();
        } catch (...) {
            _thread.join();
            throw;
        }
    }

    void close() override {
        std::lock_guard guard(_open_close);
        // After on_failure the thread has ended by itself but is still joinable, and it has to be
        // joined here: destroying a joinable std::thread terminates the program.
        if (!_thread.joinable())
            return;
        SetEvent(_stop);
        _thread.join();
    }

    std::string source_name() const override {
        // The name needs a mutex of its own: run sets it while open holds _open_close and waits
        // for run, so sharing that one would deadlock.
        std::lock_guard lock(_name_mutex);
        return _source;
    }

private:
    // The capture thread: COM in the multithreaded apartment, the set-up (reported through
    // `opened`), then the loop until the stop event.
    void run(const Block &on_block, const Failure &on_failure, std::promise<void> &opened) {
        const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        bool running = false;
        try {
            check(com, "cannot start COM");
            ComPtr<IMMDeviceEnumerator> enumerator;
            check(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                   __uuidof(IMMDeviceEnumerator),
                                   reinterpret_cast<void **>(enumerator.out())),
                  "cannot list the audio devices");
            ComPtr<IMMDevice> device;
            check(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.out()),
                  "cannot find the default output");
            {
                LPWSTR id = nullptr;
                if (SUCCEEDED(device->GetId(&id)) && id) {
                    const std::string name = to_utf8(id, -1);
                    CoTaskMemFree(id);
                    std::lock_guard lock(_name_mutex);
                    _source = name + " (loopback)";
                }
            }
            ComPtr<IAudioClient> client;
            check(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void **>(client.out())),
                  "cannot open the default output");
            WAVEFORMATEX *mix = nullptr;
            check(client->GetMixFormat(&mix), "cannot read the output's format");
            FrameFormat format;
            try {
                format = frame_format(mix);
            } catch (...) {
                CoTaskMemFree(mix);
                throw;
            }
            // Initialize still reads the mix format, so it is freed only after the call, and
            // before the check, which may throw. The catch above frees it when the format is
            // refused.
            const HRESULT initialised =
                client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                   AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                   kBufferDuration, 0, mix, nullptr);
            CoTaskMemFree(mix);
            check(initialised, "cannot capture the default output");
            // Auto-reset, so each wait that it ends also clears it. An event-driven stream must
            // have its handle before Start.
            HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (!ready)
                check(HRESULT_FROM_WIN32(GetLastError()), "cannot create an event");
            struct CloseEvent {
                HANDLE h;
                ~CloseEvent() { CloseHandle(h); }
            } ready_guard{ready};
            check(client->SetEventHandle(ready), "cannot capture the default output");
            ComPtr<IAudioCaptureClient> capture;
            check(client->GetService(__uuidof(IAudioCaptureClient),
                                     reinterpret_cast<void **>(capture.out())),
                  "cannot capture the default output");
            SystemAudioConverter converter(format, on_block);
            check(client->Start(), "cannot start capturing the default output");
            // Decides where the catch below sends an error: to open through the promise before
            // this point, to on_failure after it. It is set before set_value because a promise
            // takes only one result.
            running = true;
            opened.set_value();

            // When both events are set, the wait reports the lower index, so with _stop first a
            // steady flow of packets can't hold up close.
            const HANDLE waits[] = {_stop, ready};
            for (;;) {
                const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, kWaitMs);
                if (woke == WAIT_OBJECT_0)
                    break;
                bool any = false;
                UINT32 packet = 0;
                // One event may stand for several packets, so the queue is read until it is empty.
                for (;;) {
                    check(capture->GetNextPacketSize(&packet), "system audio ended");
                    if (packet == 0)
                        break;
                    BYTE *data = nullptr;
                    UINT32 frames = 0;
                    DWORD flags = 0;
                    check(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
                          "system audio ended");
                    // With this flag the buffer's contents are to be ignored, so zeros take their
                    // place.
                    if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
                        converter.silence(frames);
                    else
                        converter.convert(data, frames);
                    // data is valid only until this call, and the sink has run by then; a slow
                    // sink therefore delays the release.
                    check(capture->ReleaseBuffer(frames), "system audio ended");
                    any = true;
                }
                // Only a wait that ran its full time without a packet counts as silence; an event
                // that brings none adds nothing. At 48000 Hz that is 48000 * 100 / 1000 = 4800
                // frames, about 1600 samples after the conversion.
                if (!any && woke == WAIT_TIMEOUT)
                    converter.silence(static_cast<std::size_t>(format.rate) * kWaitMs / 1000);
            }
            client->Stop();
        } catch (const std::exception &e) {
            if (!running)
                opened.set_exception(std::current_exception());
            else if (on_failure)
                on_failure(e.what());
        }
        // The ComPtr objects lived inside the try block and are released by now, as they must be
        // before COM is closed. Each successful CoInitializeEx, S_FALSE included, needs one
        // CoUninitialize.
        if (SUCCEEDED(com))
            CoUninitialize();
    }

    std::mutex _open_close;
    HANDLE _stop;
    std::thread _thread;
    mutable std::mutex _name_mutex;
    std::string _source;
};

} // namespace

std::unique_ptr<SystemAudioCapture> make_system_audio_capture() {
    return std::make_unique<WasapiSystemAudio>();
}

} // namespace zelvora
