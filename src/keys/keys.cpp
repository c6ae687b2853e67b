#include "keys/keys.h"

#include <fcntl.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sys.h"

namespace keys {

namespace {

constexpr size_t kKeyLen = 32;
// An empty key file may be one that another process has just created and not
// yet written: look again this many times, kEmptyWait apart, before replacing it.
constexpr int kEmptyLooks = 10;
constexpr auto kEmptyWait = std::chrono::milliseconds(50);
// Rounds of read-then-create; only a file that keeps appearing and vanishing
// (or a dangling link at the path) uses them up.
constexpr int kRounds = kEmptyLooks + 5;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

base::Error corrupt(size_t at) {
  return base::Errorf("illegal base64 data at input byte %d", at);
}

base::Status sodiumReady() {
  static const int rc = sodium_init();
  if (rc < 0) return base::Fail(base::Error::New("sodium_init: cannot initialise libsodium"));
  return {};
}

base::Result<std::string> publicOf(const std::array<unsigned char, kKeyLen>& priv) {
  std::array<unsigned char, crypto_scalarmult_BYTES> pub{};
  if (crypto_scalarmult_base(pub.data(), priv.data()) != 0)
    return base::Fail(base::Error::New("X25519: scalar multiplication refused the key"));
  return base64Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

base::Result<Keypair> keyFromFile(const std::string& path, std::string_view priv) {
  auto pub = PublicFromPrivate(priv);
  if (!pub) return base::Fail(base::Errorf("%s 里的私钥坏了：%w", path, pub.error()));
  return Keypair{std::string(priv), std::move(*pub)};
}

// Writes the key text and "\n" under a fresh temporary name beside path and
// syncs it, so that whatever name it gets later holds the whole key.
base::Result<std::string> writeTemp(const std::string& path, const std::string& priv) {
  std::array<unsigned char, 8> salt{};
  randombytes_buf(salt.data(), salt.size());
  std::array<char, 2 * salt.size() + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), salt.data(), salt.size());
  std::string name = path.substr(path.rfind('/') + 1);
  std::string tmp = base::Join(base::Dir(path), "." + name + "." + hex.data() + ".tmp");
  base::Fd fd = VA_TRY(base::CreateOwnFile(tmp, 0600));
  auto wrote = base::WriteAll(fd.get(), priv + "\n", tmp);
  if (wrote) wrote = base::Fsync(fd.get(), tmp);
  if (!wrote) {
    fd.Reset();
    (void)base::Unlink(tmp);
    return base::Fail(wrote.error());
  }
  return tmp;
}

// Creates the key file through a temporary name and link(2), so the file never
// exists half written. nullopt: another process's file is there, read that.
base::Result<std::optional<Keypair>> createKey(const std::string& path) {
  Keypair kp = VA_TRY(GenerateKeypair());
  std::string dir = base::Dir(path);
  if (dir != ".") VA_TRY(base::MkdirAll(dir, 0700));
  std::string tmp = VA_TRY(writeTemp(path, kp.priv));
  auto linked = base::LinkIfAbsent(tmp, path);
  // Once linked (or refused) the temporary name has no use; a leftover one harms nothing.
  (void)base::Unlink(tmp);
  if (!linked) return base::Fail(linked.error());
  if (!*linked) return std::optional<Keypair>();
  VA_TRY(base::SyncDir(dir));
  return std::optional<Keypair>(std::move(kp));
}

// Replaces a key file that stayed empty. Replacers hold the directory's lock
// and look again under it, so two of them never install two different keys.
// nullopt: the file changed meanwhile, read it again.
base::Result<std::optional<Keypair>> replaceEmptyKey(const std::string& path) {
  std::string dir = base::Dir(path);
  base::Fd dfd = VA_TRY(base::Open(dir, O_RDONLY | O_DIRECTORY));
  VA_TRY(base::LockExclusive(dfd.get(), dir));
  std::optional<std::string> held = VA_TRY(base::ReadFileIfExists(path));
  if (!held || !base::TrimSpace(*held).empty()) return std::optional<Keypair>();
  Keypair kp = VA_TRY(GenerateKeypair());
  std::string tmp = VA_TRY(writeTemp(path, kp.priv));
  if (auto r = base::Rename(tmp, path); !r) {
    (void)base::Unlink(tmp);
    return base::Fail(r.error());
  }
  VA_TRY(base::SyncDir(dir));
  return std::optional<Keypair>(std::move(kp));
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Works quantum by quantum; the byte offsets in the errors are those of the
// widely used decoder that the key texts are checked against elsewhere.
base::Result<std::string> base64Decode(std::string_view src) {
  std::string out;
  size_t si = 0;
  auto skipNewlines = [&] {
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
  };
  while (si < src.size()) {
    std::array<uint32_t, 4> q{};
    int qlen = 4;
    std::optional<base::Error> trailing;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return base::Fail(corrupt(si - static_cast<size_t>(j)));
      }
      unsigned char in = static_cast<unsigned char>(src[si++]);
      if (int v = decodeChar(in); v >= 0) {
        q[static_cast<size_t>(j)] = static_cast<uint32_t>(v);
        continue;
      }
      if (in == '\n' || in == '\r') {
        --j;
        continue;
      }
      if (in != '=' || j < 2) return base::Fail(corrupt(si - 1));
      if (j == 2) {
        // "==" is due; the first "=" is already taken.
        skipNewlines();
        if (si == src.size()) return base::Fail(corrupt(src.size()));
        if (src[si] != '=') return base::Fail(corrupt(si - 1));
        ++si;
      }
      skipNewlines();
      if (si < src.size()) trailing = corrupt(si);
      qlen = j;
      break;
    }
    uint32_t v = q[0] << 18 | q[1] << 12 | q[2] << 6 | q[3];
    out += static_cast<char>(v >> 16 & 0xff);
    if (qlen >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (qlen == 4) out += static_cast<char>(v & 0xff);
    if (trailing) return base::Fail(*trailing);
  }
  return out;
}

base::Result<Keypair> GenerateKeypair() {
  VA_TRY(sodiumReady());
  std::array<unsigned char, kKeyLen> priv{};
  randombytes_buf(priv.data(), priv.size());
  auto pub = publicOf(priv);
  std::string text =
      base64Encode(std::string_view(reinterpret_cast<const char*>(priv.data()), priv.size()));
  sodium_memzero(priv.data(), priv.size());
  if (!pub) return base::Fail(pub.error());
  return Keypair{std::move(text), std::move(*pub)};
}

base::Result<std::string> PublicFromPrivate(std::string_view text) {
  auto raw = base64Decode(base::TrimSpace(text));
  if (!raw) return base::Fail(base::Errorf("私钥不是合法 base64：%w", raw.error()));
  if (raw->size() != kKeyLen)
    return base::Fail(base::Errorf("私钥长度应为 32 字节，实际 %d", raw->size()));
  if (auto r = sodiumReady(); !r) return base::Fail(base::Errorf("私钥无效：%w", r.error()));
  std::array<unsigned char, kKeyLen> priv{};
  std::copy(raw->begin(), raw->end(), priv.begin());
  sodium_memzero(raw->data(), raw->size());
  auto pub = publicOf(priv);
  sodium_memzero(priv.data(), priv.size());
  if (!pub) return base::Fail(base::Errorf("私钥无效：%w", pub.error()));
  return pub;
}

base::Result<Keypair> LoadOrCreateKey(const std::string& path) {
  // An empty path would put the key beside the working directory's temporary files.
  if (path.empty()) return base::Fail(base::Errorf("密钥文件路径为空（本地配置没有 key_file）"));
  int emptyLooks = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::optional<std::string> held = VA_TRY(base::ReadFileIfExists(path));
    std::optional<Keypair> made;
    if (held) {
      std::string_view priv = base::TrimSpace(*held);
      if (!priv.empty()) return keyFromFile(path, priv);
      if (++emptyLooks < kEmptyLooks) {
        std::this_thread::sleep_for(kEmptyWait);
        continue;
      }
      made = VA_TRY(replaceEmptyKey(path));
    } else {
      made = VA_TRY(createKey(path));
    }
    if (made) return std::move(*made);
  }
  return base::Fail(base::Errorf("%s 里的私钥既读不到也建不成", path));
}

}  // namespace keys
