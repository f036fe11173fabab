// AVFoundation reached at run time from the framework's path: the class road first, the two
// C functions only when the class can't be found.

#include "platform/microphone_permission.h"

#import <Foundation/Foundation.h>
#include <dlfcn.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <stdexcept>

namespace zelvora {

namespace {

constexpr const char *kFramework = "/System/Library/Frameworks/AVFoundation.framework";

using StatusFunction = long (*)(NSString *);
using RequestFunction = void (*)(NSString *, void (^)(BOOL));

class MacAVFoundation final : public AVFoundationLayer {
public:
    bool load_framework() override {
        NSBundle *bundle = [NSBundle bundleWithPath:@(kFramework)];
        if (!bundle)
            return false;
        NSError *error = nil;
        if (![bundle loadAndReturnError:&error])
            throw std::runtime_error(error ? error.localizedDescription.UTF8String
                                           : "the framework did not load");
        void *handle = dlopen((std::string(kFramework) + "/AVFoundation").c_str(), RTLD_LAZY);
        if (handle) {
            _status = reinterpret_cast<StatusFunction>(
                dlsym(handle, "AVCaptureDeviceAuthorizationStatusForMediaType"));
            _request = reinterpret_cast<RequestFunction>(
                dlsym(handle, "AVCaptureDeviceRequestAccessForMediaType"));
        }
        _class = objc_getClass("AVCaptureDevice");
        return true;
    }
    bool has_capture_device_class() override { return _class != nil; }
    int class_status() override {
        SEL sel = sel_registerName("authorizationStatusForMediaType:");
        auto send = reinterpret_cast<long (*)(id, SEL, NSString *)>(objc_msgSend);
        return static_cast<int>(send(_class, sel, @"soun"));
    }
    int function_status() override {
        if (!_status)
            throw std::runtime_error("AVCaptureDeviceAuthorizationStatusForMediaType not found");
        return static_cast<int>(_status(@"soun"));
    }
    void class_request(std::function<void(bool)> handler) override {
        SEL sel = sel_registerName("requestAccessForMediaType:completionHandler:");
        auto send = reinterpret_cast<void (*)(id, SEL, NSString *, void (^)(BOOL))>(objc_msgSend);
        send(_class, sel, @"soun", ^(BOOL granted) {
          handler(granted);
        });
    }
    void function_request(std::function<void(bool)> handler) override {
        if (!_request)
            throw std::runtime_error("AVCaptureDeviceRequestAccessForMediaType not found");
        _request(@"soun", ^(BOOL granted) {
          handler(granted);
        });
    }

private:
    Class _class = nil;
    StatusFunction _status = nullptr;
    RequestFunction _request = nullptr;
};

} // namespace

std::unique_ptr<AVFoundationLayer> make_microphone_authorization() {
    return std::make_unique<MacAVFoundation>();
}

bool system_keeps_microphone_permission() {
    return true;
}

} // namespace zelvora
