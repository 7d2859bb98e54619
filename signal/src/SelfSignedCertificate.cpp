/*
 * Keeps a self-signed TLS certificate and its P-256 key in a config folder, and reuses them while
 * they still fit. EnsureSelfSignedCertificate creates the folder with mode 0700 and holds an flock
 * on a lock file, so only one process at a time checks or rewrites the pair. It then checks the
 * existing pair with StillGood. If the pair is missing, mismatched, close to expiry or lacks a
 * requested name or address, MakeCertificate builds a new one, and WritePrivately stores the key
 * and then the certificate. The PEM text and a SHA-256 fingerprint are returned in the result.
 */
#include "SelfSignedCertificate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace sk {
namespace {

// The free function is a template value, so each unique_ptr gets a stateless deleter. unique_ptr
// never calls it on null.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using FilePtr = std::unique_ptr<FILE, Deleter<std::fclose>>;

// Returns null when the file cannot be opened or does not parse as PEM. The FILE is closed on
// return either way.
X509Ptr LoadCertificate(const std::filesystem::path& file) {
    FilePtr in(std::fopen(file.c_str(), "rb"));
    return X509Ptr(in ? PEM_read_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr LoadKey(const std::filesystem::path& file) {
    FilePtr in(std::fopen(file.c_str(), "rb"));
    return KeyPtr(in ? PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A SHA-256 digest is 32 bytes, which gives 95 characters such as "AB:CD:…", with upper-case hex
// and 31 colons. It returns an empty string when digesting fails.
std::string Fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) {
            text += ':';
        }
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xF];
    }
    return text;
}

bool StillGood(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
               const std::vector<std::string>& names, const std::vector<std::string>& addresses,
               std::int64_t unixNow) {
    const X509Ptr certificate = LoadCertificate(certFile);
    const KeyPtr key = LoadKey(keyFile);
    // The pair must load, and the key must belong to the certificate.
    if (!certificate || !key || X509_check_private_key(certificate.get(), key.get()) != 1) {
        return false;
    }
    // notAfter must lie more than a day ahead, so a certificate expiring within 24 hours is
    // replaced now, and notBefore must lie before now. X509_cmp_time gives 0 on error, so these
    // comparisons treat an error as expired or not yet valid.
    time_t tomorrow = static_cast<time_t>(unixNow + 86400);
    time_t now = static_cast<time_t>(unixNow);
    if (X509_cmp_time(X509_get0_notAfter(certificate.get()), &tomorrow) <= 0 ||
        X509_cmp_time(X509_get0_notBefore(certificate.get()), &now) >= 0) {
        return false;
    }
    // Every requested name must match exactly, with no wildcards, and every requested address must
    // be present. Names or addresses the certificate has beyond these do not force a new one, and
    // empty lists pass.
    for (const std::string& name : names) {
        if (X509_check_host(certificate.get(), name.c_str(), name.size(),
                            X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1) {
            return false;
        }
    }
    for (const std::string& address : addresses) {
        if (X509_check_ip_asc(certificate.get(), address.c_str(), 0) != 1) {
            return false;
        }
    }
    return true;
}

bool AddExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is passed as both issuer and subject, as for a self-signed one. X509_add_ext
    // with -1 appends the extension at the end.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// A name fit for a DNS entry: letters, digits, '-' and '.', as host names are.
bool PlainHostName(const std::string& name) {
    // 253 characters is the longest a DNS name may be. Names that fail this check are left out of
    // the subject alternative names.
    if (name.empty() || name.size() > 253) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

X509Ptr MakeCertificate(EVP_PKEY* key, const std::vector<std::string>& names,
                        const std::vector<std::string>& addresses, std::int64_t unixNow) {
    X509Ptr certificate(X509_new());
    // Version value 2 means X.509 v3, which extensions require.
    if (!certificate || X509_set_version(certificate.get(), 2) != 1) {
        return nullptr;
    }
    BnPtr serial(BN_new());
    // A serial of 127 random bits with any top bit is positive and below 2^127.
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr) {
        return nullptr;
    }
    // An hour back, for clocks of other machines a little behind this one.
    time_t start = static_cast<time_t>(unixNow - 3600);
    // notBefore is unixNow minus an hour. notAfter adds kSelfSignedValidDays days plus 3600
    // seconds to that start, which makes it exactly that many days after unixNow.
    if (X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, 0, &start) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kSelfSignedValidDays, 3600,
                         &start) == nullptr) {
        return nullptr;
    }
    // The subject also becomes the issuer.
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    const std::string commonName = "Skylark signaling server";
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), subject) != 1 ||
        X509_set_pubkey(certificate.get(), key) != 1) {
        return nullptr;
    }
    std::string altNames;
    for (const std::string& name : names) {
        if (PlainHostName(name)) {
            altNames += (altNames.empty() ? "DNS:" : ",DNS:") + name;
        }
    }
    for (const std::string& address : addresses) {
        altNames += (altNames.empty() ? "IP:" : ",IP:") + address;
    }
    // The extensions allow no CA use and only server authentication and signing. The
    // alternative-name extension is skipped when there are no names. X509_sign returns 0 on
    // failure.
    if (!AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth") ||
        !AddExtension(certificate.get(), NID_key_usage, "critical,digitalSignature") ||
        (!altNames.empty() && !AddExtension(certificate.get(), NID_subject_alt_name, altNames)) ||
        X509_sign(certificate.get(), key, EVP_sha256()) == 0) {
        return nullptr;
    }
    return certificate;
}

// Writes the object as PEM into a memory BIO through `write` and copies the text out before the
// BIO is freed. It returns an empty string on any failure.
std::string PemOf(int (*write)(BIO*, void*), void* object) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get(), object) != 1) {
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Writes `text` to `file` through a temporary file with mode 0600 renamed over it, so that a
// reader never sees half a key and nobody else can read it at any moment.
bool WritePrivately(const std::filesystem::path& file, const std::string& text,
                    std::string& error) {
    // O_NOFOLLOW refuses a symlink at the temporary path, and O_TRUNC discards leftovers from an
    // earlier failed run.
    const std::filesystem::path temporary = file.string() + ".new";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot write " + temporary.string();
        return false;
    }
    // The mode passed to open applies only when the file is created, so fchmod also tightens a
    // temporary file that already existed.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    // Short writes continue from `written`. A zero or negative result stops the loop with a
    // failure.
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        ok = n > 0;
        written += ok ? static_cast<std::size_t>(n) : 0;
    }
    // The data is synced and the close checked before the rename, so the new file is complete on
    // disk. On any failure the temporary file is removed and the target is left as it was.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        error = "cannot write " + file.string();
        return false;
    }
    return true;
}

}  // namespace

// `environment` holds "NAME=value" strings, and a later entry overrides an earlier one. 16 and 5
// are the lengths of "XDG_CONFIG_HOME=" and "HOME=". For example, XDG_CONFIG_HOME=/x gives
// /x/skylark, and HOME=/home/u gives /home/u/.config/skylark. When neither is an absolute path,
// the result is an empty path.
std::filesystem::path SkylarkConfigDir(const std::vector<std::string>& environment) {
    std::string xdg;
    std::string home;
    for (const std::string& entry : environment) {
        if (entry.starts_with("XDG_CONFIG_HOME=")) {
            xdg = entry.substr(16);
        } else if (entry.starts_with("HOME=")) {
            home = entry.substr(5);
        }
    }
    // A relative XDG_CONFIG_HOME is to be ignored.
    if (!xdg.empty() && xdg.front() == '/') {
        return std::filesystem::path(xdg) / "skylark";
    }
    if (!home.empty() && home.front() == '/') {
        return std::filesystem::path(home) / ".config" / "skylark";
    }
    return {};
}

// Returns an empty string when the file cannot be opened. Reading stops once at least 64 KiB have
// been collected, and a read error ends reading like the end of the file.
std::string ReadAll(const std::filesystem::path& file) {
    FilePtr in(std::fopen(file.c_str(), "rb"));
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while (in && (n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0 && text.size() < 65536) {
        text.append(buffer, n);
    }
    return text;
}

// Holds an exclusive lock on the folder's lock file while it lives.
class FolderLock {
  public:
    // flock blocks until any other holder releases the lock. locked_ stays false if either the
    // open or the flock fails.
    explicit FolderLock(const std::filesystem::path& dir)
        : fd_(::open((dir / "signal-cert.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                     0600)) {
        locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
    }
    ~FolderLock() {
        if (fd_ >= 0) {
            ::close(fd_);  // releases the lock
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool locked() const { return locked_; }

  private:
    int fd_;
    bool locked_ = false;
};

bool EnsureSelfSignedCertificate(const std::filesystem::path& dir,
                                 const std::vector<std::string>& names,
                                 const std::vector<std::string>& addresses, std::int64_t unixNow,
                                 SelfSignedCertificate& result, std::string& error) {
    // The paths are set before anything can fail, so the caller sees them even on error.
    result.certFile = dir / "signal-cert.pem";
    result.keyFile = dir / "signal-key.pem";
    result.created = false;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // chmod also tightens a folder that already existed.
    if (ec || ::chmod(dir.c_str(), 0700) != 0) {
        error = "cannot create " + dir.string();
        return false;
    }
    const FolderLock lock(dir);
    if (!lock.locked()) {
        error = "cannot lock " + (dir / "signal-cert.lock").string();
        return false;
    }
    // The existing pair is reused, with `created` left false. Success requires the fingerprint and
    // both PEM texts to be non-empty.
    if (StillGood(result.certFile, result.keyFile, names, addresses, unixNow)) {
        result.fingerprint = CertificateFingerprint(result.certFile);
        result.certPem = ReadAll(result.certFile);
        result.keyPem = ReadAll(result.keyFile);
        return !result.fingerprint.empty() && !result.certPem.empty() && !result.keyPem.empty();
    }
    // A fresh P-256 key is made for each new certificate, and the old key is not reused.
    const KeyPtr key(EVP_EC_gen("P-256"));
    const X509Ptr certificate =
        key ? MakeCertificate(key.get(), names, addresses, unixNow) : nullptr;
    if (!certificate) {
        error = "cannot make a certificate (OpenSSL)";
        return false;
    }
    const std::string keyPem = PemOf(
        [](BIO* bio, void* k) {
            return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                            nullptr, nullptr);
        },
        key.get());
    const std::string certPem =
        PemOf([](BIO* bio, void* c) { return PEM_write_bio_X509(bio, static_cast<X509*>(c)); },
              certificate.get());
    // The key first: a certificate without its key is replaced at the next start.
    if (keyPem.empty() || certPem.empty() || !WritePrivately(result.keyFile, keyPem, error) ||
        !WritePrivately(result.certFile, certPem, error)) {
        // WritePrivately always sets `error` when it fails, so an empty error here means PEM
        // encoding failed.
        if (error.empty()) {
            error = "cannot encode the certificate (OpenSSL)";
        }
        return false;
    }
    result.fingerprint = Fingerprint(certificate.get());
    result.certPem = certPem;
    result.keyPem = keyPem;
    result.created = true;
    return true;
}

// Returns an empty string when the file cannot be read as a PEM certificate.
std::string CertificateFingerprint(const std::filesystem::path& certFile) {
    const X509Ptr certificate = LoadCertificate(certFile);
    return certificate ? Fingerprint(certificate.get()) : std::string();
}

std::string CertificateFingerprint(X509& certificate) {
    return Fingerprint(&certificate);
}

}  // namespace sk
