#pragma once

#include "brimlet/testing/StreamDouble.h"
#include "cert/TolqCertVerifier.h"

namespace cert_test {
using brimlet_test::StreamDouble;
using StreamBench = brimlet_test::StreamBench<tolq::qzc::TolqCertVerifier::StreamFunctions>;
}  // namespace cert_test
