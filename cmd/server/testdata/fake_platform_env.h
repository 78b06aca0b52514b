// Tests: the platform's stop-inhibit service for the built program, on a
// Unix socket with mutual TLS, and the environment that points the program
// at it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/qrvstop/testdata/fake_platform.h"
#include "tests/support/support.h"

namespace servertest {

// Starts the platform with a test PKI under dir and appends to env the
// program's variables for its socket, certificates and authority.
inline std::unique_ptr<fakeplatform::Platform> startPlatform(const testsupport::TempDir& dir,
                                                             fakeplatform::Mode mode, std::vector<std::string>& env) {
  std::string err;
  auto pki = fakeplatform::PKI::make(dir.file("pki"), err);
  EXPECT_TRUE(pki) << err;
  if (!pki) return nullptr;
  fakeplatform::Options o;
  o.mode = mode;
  o.unixSocket = dir.file("apis.sock");
  o.certFile = pki->serverCert;
  o.keyFile = pki->serverKey;
  o.clientCAFile = pki->caCert;
  auto p = fakeplatform::Platform::start(o, err);
  EXPECT_TRUE(p) << err;
  env.insert(env.end(), {"RODIZU_API_GATEWAY_ADDRESS=", "RODIZU_APIS_SOCKET=" + o.unixSocket,
                         "RODIZU_APP_CERT=" + pki->clientCert, "RODIZU_APP_KEY=" + pki->clientKey,
                         "RODIZU_BOX_CA=" + pki->caCert});
  return p;
}

}  // namespace servertest
