#pragma once
// The pipeline pointed at a test service: its addresses, the test CA, a given flush wait,
// and no permission probe.

#include "pipeline/worker.h"
#include "support/backend.h"

namespace zelvora::test {

inline WorkerOptions worker_options_for(Backend &backend, double finish_timeout = 0.5) {
    WorkerOptions options;
    options.base_url = backend.base_url();
    options.ca_bundle = test_pki().ca;
    options.stt.ws_url = backend.ws_url();
    options.stt.ca_bundle = test_pki().ca;
    options.stt.finish_timeout = finish_timeout;
    options.permission = [] { return QStringLiteral("unavailable"); };
    return options;
}

} // namespace zelvora::test
