/*
** A throw-away certificate authority for the secure-connection tests, made
** with the openssl command line: CAs, server certificates signed by them
** (with the subjectAltName the test wants, or long expired) and the
** reference server's --tls-cert/--tls-key arguments for one of them.
** Failures come back as false with the command's output in error().
*/
#ifndef CORVANE_TEST_PKI_H
#define CORVANE_TEST_PKI_H

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane_test_support.h"

namespace corvane_test {

class TestPki {
public:
    explicit TestPki(std::string dir) : dir_(std::move(dir)) {}

    // A certificate authority <ca>: its key, its certificate caFile(ca)
    // and what `openssl ca` needs to sign with it.
    bool makeCa(const std::string &ca, const std::string &commonName) {
        std::string d = dir_ + "/" + ca + ".d";
        std::filesystem::create_directories(d + "/newcerts");
        std::ofstream(d + "/index.txt");
        std::ofstream(d + "/serial") << "1000\n";
        std::ofstream(d + "/ca.cnf") << "[ca]\ndefault_ca = test\n[test]\ndir = " << d
                                     << "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/newcerts\n"
                                        "serial = $dir/serial\ndefault_md = sha256\npolicy = any\n"
                                        "unique_subject = no\n[any]\ncommonName = supplied\n";
        return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", dir_ + "/" + ca + ".key", "-out", caFile(ca), "-days", "30", "-subj",
                        "/CN=" + commonName, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign"});
    }

    // A server key and certificate <name> signed by the CA ca, with the
    // extension lines given (e.g. "subjectAltName=IP:127.0.0.1"); a start
    // date makes it one that ran out long ago.
    bool issue(const std::string &ca, const std::string &name, const std::string &extension,
               const std::string &startDate = "") {
        std::string base = dir_ + "/" + name;
        std::ofstream(base + ".ext") << extension << "\nextendedKeyUsage=serverAuth\n";
        if (!openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name}))
            return false;
        std::vector<std::string> args{"ca", "-batch", "-notext", "-config", dir_ + "/" + ca + ".d/ca.cnf",
                                      "-cert", caFile(ca), "-keyfile", dir_ + "/" + ca + ".key",
                                      "-in", base + ".csr", "-out", base + ".pem", "-extfile", base + ".ext"};
        if (startDate.empty()) {
            args.insert(args.end(), {"-days", "30"});
        } else {
            args.insert(args.end(), {"-startdate", startDate, "-enddate", "20200201000000Z"});
        }
        return openssl(args);
    }

    std::string caFile(const std::string &ca) const { return dir_ + "/" + ca + ".pem"; }

    // The reference server's arguments to serve HTTPS with certificate name.
    std::vector<std::string> tlsArgs(const std::string &name) const {
        return {"--tls-cert", dir_ + "/" + name + ".pem", "--tls-key", dir_ + "/" + name + ".key"};
    }

    const std::string &error() const { return error_; }

private:
    bool openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        Result r = run(args);
        if (r.code == 0) return true;
        error_ = r.output;
        return false;
    }

    std::string dir_;
    std::string error_;
};

}  // namespace corvane_test

#endif
