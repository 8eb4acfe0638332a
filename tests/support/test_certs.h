// Throw-away certificates for TLS tests, made with the openssl command in a
// temporary directory: a CA, a second unrelated CA, a server certificate for
// localhost and 127.0.0.1 signed by the CA, and a client certificate signed
// by the CA. All keys are unencrypted PEM.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace test_support {

struct TestCerts {
  std::string dir;  // holds every file below; removed by Remove()
  std::string ca_file;
  std::string ca_key_file;
  std::string other_ca_file;  // unrelated CA that signed nothing here
  std::string server_cert_file;
  std::string server_key_file;
  std::string client_cert_file;
  std::string client_key_file;

  void Remove();
};

platform::Result<TestCerts> MakeTestCerts();

}  // namespace test_support
