#include "tests/support/test_certs.h"

#include <chrono>
#include <fstream>
#include <vector>

#include "tests/support/subprocess.h"

namespace test_support {
namespace {

constexpr std::chrono::seconds kOpensslTimeout(30);

platform::Error Openssl(const TestCerts& c, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return RunCommand(args, kOpensslTimeout, c.dir + "/openssl.log");
}

platform::Error WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return out ? platform::Error() : platform::Error("cannot write " + path);
}

platform::Error MakeCa(const TestCerts& c, const std::string& key, const std::string& cert, const std::string& cn) {
  return Openssl(c, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", key, "-out", cert, "-days", "3650", "-subj", "/CN=" + cn, "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

platform::Error MakeLeaf(const TestCerts& c, const std::string& name, const std::string& cn, const std::string& ext,
                         const std::string& key, const std::string& cert) {
  std::string csr = c.dir + "/" + name + ".csr";
  std::string ext_file = c.dir + "/" + name + ".ext";
  if (platform::Error e = WriteFile(ext_file, ext); !e.ok()) return e;
  if (platform::Error e = Openssl(c, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + cn});
      !e.ok()) {
    return e;
  }
  return Openssl(c, {"x509", "-req", "-in", csr, "-CA", c.ca_file, "-CAkey", c.ca_key_file, "-CAcreateserial",
                     "-out", cert, "-days", "3650", "-extfile", ext_file});
}

}  // namespace

void TestCerts::Remove() {
  RemoveTree(dir);
  dir.clear();
}

platform::Result<TestCerts> MakeTestCerts() {
  platform::Result<std::string> dir = MakeTempDir("tarnix-certs-");
  if (!dir.ok()) return dir.error();
  TestCerts c;
  c.dir = *dir;
  c.ca_file = c.dir + "/ca.pem";
  c.ca_key_file = c.dir + "/ca.key";
  c.other_ca_file = c.dir + "/other-ca.pem";
  c.server_cert_file = c.dir + "/server.pem";
  c.server_key_file = c.dir + "/server.key";
  c.client_cert_file = c.dir + "/client.pem";
  c.client_key_file = c.dir + "/client.key";

  platform::Error err = MakeCa(c, c.ca_key_file, c.ca_file, "Tarnix Test CA");
  if (err.ok()) err = MakeCa(c, c.dir + "/other-ca.key", c.other_ca_file, "Unrelated Test CA");
  if (err.ok()) {
    err = MakeLeaf(c, "server", "localhost",
                   "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\n"
                   "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n",
                   c.server_key_file, c.server_cert_file);
  }
  if (err.ok()) {
    err = MakeLeaf(c, "client", "tarnix-client",
                   "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\n"
                   "extendedKeyUsage=clientAuth\n",
                   c.client_key_file, c.client_cert_file);
  }
  if (!err.ok()) {
    c.Remove();
    return err.Wrap("making test certificates: ");
  }
  return c;
}

}  // namespace test_support
