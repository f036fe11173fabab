// macOS 13+: ScreenCaptureKit's audio of the main display's content (`capturesAudio`, without
// this process's own sound: `excludesCurrentProcessAudio`), 16 kHz mono from the system. It
// needs the screen-recording permission; without it the reason says where to grant it. The
// stream must capture video too: a tiny frame at one frame a second that nobody reads. The
// audio handler runs on a serial dispatch queue of the capture's own. Built only on macOS.

#include "platform/system_audio.h"

#import <CoreGraphics/CoreGraphics.h>
#import <CoreMedia/CoreMedia.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace zelvora {
class MacSystemAudio;
}

API_AVAILABLE(macos(13.0))
@interface ZelvoraAudioOutput : NSObject <SCStreamOutput, SCStreamDelegate>
@property(nonatomic, assign) zelvora::SystemAudioCapture::Block *onBlock;
@property(nonatomic, assign) zelvora::SystemAudioCapture::Failure *onFailure;
@property(nonatomic, assign) BOOL failed;
@end

@implementation ZelvoraAudioOutput {
    std::vector<std::int16_t> _samples;
}

- (void)stream:(SCStream *)stream
    didOutputSampleBuffer:(CMSampleBufferRef)buffer
                   ofType:(SCStreamOutputType)type {
    if (type != SCStreamOutputTypeAudio || self.failed || !CMSampleBufferIsValid(buffer))
        return;
    AudioBufferList list;
    CMBlockBufferRef block = nullptr;
    const OSStatus status = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
        buffer, nullptr, &list, sizeof(list), nullptr, nullptr, 0, &block);
    if (status != noErr)
        return;
    // Float32, one channel as configured: the first buffer holds it.
    if (list.mNumberBuffers >= 1 && list.mBuffers[0].mData) {
        const auto *in = static_cast<const float *>(list.mBuffers[0].mData);
        const std::size_t count = list.mBuffers[0].mDataByteSize / sizeof(float);
        _samples.resize(count);
        zelvora::float_to_s16(in, count, _samples.data());
        if (self.onBlock && *self.onBlock) {
            try {
                (*self.onBlock)(_samples.data(), count);
            } catch (...) {
            }
        }
    }
    CFRelease(block);
}

- (void)stream:(SCStream *)stream didStopWithError:(NSError *)error {
    if (self.failed)
        return;
    self.failed = YES;
    if (self.onFailure && *self.onFailure) {
        const std::string reason = zelvora::mac_system_audio_failure(
            error.code, error.localizedDescription.UTF8String ?: "");
        try {
            (*self.onFailure)("system audio ended: " + reason);
        } catch (...) {
        }
    }
}
@end

namespace zelvora {

namespace {

constexpr int64_t kAnswerSeconds = 5;

// Whether ScreenCaptureKit's completion handler signalled `done` within kAnswerSeconds.
bool answered(dispatch_semaphore_t done) {
    return dispatch_semaphore_wait(
               done, dispatch_time(DISPATCH_TIME_NOW, kAnswerSeconds * NSEC_PER_SEC)) == 0;
}

std::string ns_error_reason(NSError *error) {
    return mac_system_audio_failure(error.code, error.localizedDescription.UTF8String ?: "");
}

} // namespace

class MacSystemAudio final : public SystemAudioCapture {
public:
    ~MacSystemAudio() override { close(); }

    void open(Block on_block, Failure on_failure) override {
        std::lock_guard guard(_open_close);
        if (_stream)
            throw std::logic_error("system audio capture opened twice");
        const std::string unsupported = mac_system_audio_support(
            static_cast<int>(NSProcessInfo.processInfo.operatingSystemVersion.majorVersion));
        if (!unsupported.empty())
            throw std::runtime_error(unsupported);
        if (@available(macOS 13.0, *)) {
            if (!CGPreflightScreenCaptureAccess()) {
                CGRequestScreenCaptureAccess(); // lists zelvora in the settings to tick
                throw std::runtime_error(mac_screen_recording_denied());
            }
            _on_block = std::move(on_block);
            _on_failure = std::move(on_failure);

            __block SCShareableContent *content = nil;
            __block NSError *content_error = nil;
            dispatch_semaphore_t got = dispatch_semaphore_create(0);
            [SCShareableContent
                getShareableContentWithCompletionHandler:^(SCShareableContent *c, NSError *e) {
                  content = c;
                  content_error = e;
                  dispatch_semaphore_signal(got);
                }];
            if (!answered(got))
                throw std::runtime_error("ScreenCaptureKit did not answer within 5 s");
            if (content_error)
                throw std::runtime_error(ns_error_reason(content_error));
            if (content.displays.count == 0)
                throw std::runtime_error("ScreenCaptureKit offers no display to capture");

            SCContentFilter *filter =
                [[SCContentFilter alloc] initWithDisplay:content.displays.firstObject
                                        excludingWindows:@[]];
            SCStreamConfiguration *config = [[SCStreamConfiguration alloc] init];
            config.capturesAudio = YES;
            config.excludesCurrentProcessAudio = YES;
            config.sampleRate = 16000;
            config.channelCount = 1;
            config.width = 2;
            config.height = 2;
            config.minimumFrameInterval = CMTimeMake(1, 1);

            ZelvoraAudioOutput *output = [[ZelvoraAudioOutput alloc] init];
            output.onBlock = &_on_block;
            output.onFailure = &_on_failure;
            _queue = dispatch_queue_create("zelvora.system-audio", DISPATCH_QUEUE_SERIAL);
            SCStream *stream = [[SCStream alloc] initWithFilter:filter
                                                  configuration:config
                                                       delegate:output];
            NSError *add_error = nil;
            if (![stream addStreamOutput:output
                                    type:SCStreamOutputTypeAudio
                      sampleHandlerQueue:_queue
                                   error:&add_error])
                throw std::runtime_error(ns_error_reason(add_error));

            __block NSError *start_error = nil;
            dispatch_semaphore_t started = dispatch_semaphore_create(0);
            [stream startCaptureWithCompletionHandler:^(NSError *e) {
              start_error = e;
              dispatch_semaphore_signal(started);
            }];
            if (!answered(started))
                throw std::runtime_error("ScreenCaptureKit did not start within 5 s");
            if (start_error)
                throw std::runtime_error(ns_error_reason(start_error));
            _stream = (__bridge_retained void *)stream;
            _output = (__bridge_retained void *)output;
            std::lock_guard lock(_name_mutex);
            _source = "ScreenCaptureKit audio";
        } else {
            throw std::runtime_error(mac_system_audio_support(12));
        }
    }

    void close() override {
        std::lock_guard guard(_open_close);
        if (!_stream)
            return;
        if (@available(macOS 13.0, *)) {
            SCStream *stream = (__bridge_transfer SCStream *)_stream;
            ZelvoraAudioOutput *output = (__bridge_transfer ZelvoraAudioOutput *)_output;
            _stream = nullptr;
            _output = nullptr;
            dispatch_semaphore_t stopped = dispatch_semaphore_create(0);
            [stream stopCaptureWithCompletionHandler:^(NSError *) {
              dispatch_semaphore_signal(stopped);
            }];
            answered(stopped); // a stream that doesn't stop in time is let go all the same
            [stream removeStreamOutput:output type:SCStreamOutputTypeAudio error:nil];
            // A handler still running finishes before this returns; none starts after it.
            output.failed = YES;
            dispatch_sync(_queue, ^{
                          });
            output.onBlock = nullptr;
            output.onFailure = nullptr;
        }
    }

    std::string source_name() const override {
        std::lock_guard lock(_name_mutex);
        return _source;
    }

private:
    std::mutex _open_close;
    void *_stream = nullptr; // SCStream, retained
    void *_output = nullptr; // ZelvoraAudioOutput, retained
    dispatch_queue_t _queue = nullptr;
    Block _on_block;
    Failure _on_failure;
    mutable std::mutex _name_mutex;
    std::string _source;
};

std::unique_ptr<SystemAudioCapture> make_system_audio_capture() {
    return std::make_unique<MacSystemAudio>();
}

} // namespace zelvora
