/*
 * Tests the key module: 32-byte private keys held as 44-character base64 text, public keys derived
 * from them, the base64 codec with its exact error texts, and LoadOrCreateKey, which reads a key
 * file or creates one. Derived public keys are checked against what the `wg pubkey` command
 * prints, which is run through a temporary file. File tests check directory and file modes, the
 * exact file contents, and that no extra entry is left beside the key. Forked children cover two
 * cases: a writer filling an empty file while it is read, and six processes creating one key at
 * once.
 */
#include "keys/keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using testtools::ReadFile;
using testtools::TempDir;

// Truncates the file and writes the data without adding a newline. Open or write errors are
// ignored, so a failure only shows up in later assertions on the file.
void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Masks with 07777, so the result keeps the setuid, setgid and sticky bits as well as rwx. A
// failed stat returns 0, which fails any mode comparison instead of aborting the test.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// What the WireGuard tools print as the public key of priv.
std::string wgPubkey(const std::string& priv) {
  TempDir dir;
  writeAll(dir.File("priv"), priv + "\n");
  testtools::RunResult r = testtools::Run("wg pubkey < '" + dir.File("priv") + "'", testtools::Stderr::Apart);
  std::string out = r.out;
  // On a non-zero exit the returned message can never equal a 44-character key. The comparing
  // EXPECT_EQ then fails and shows the tool's output.
  if (r.status != 0) return "wg pubkey failed: " + out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Thirty-two bytes encode to 11 groups of 4 characters, which is 44, and the leftover 2 bytes give
// exactly one '='. That is the text form that the key tests check.
std::string keyOfBytes(std::array<unsigned char, 32> b) {
  return keys::base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Any decode error, or a decoded length other than 32, gives a zero-filled array rather than an
// error. Callers are expected to pass valid key text.
std::array<unsigned char, 32> bytesOfKey(const std::string& text) {
  auto raw = keys::base64Decode(text);
  std::array<unsigned char, 32> b{};
  if (raw && raw->size() == 32) std::copy(raw->begin(), raw->end(), b.begin());
  return b;
}

TEST(Keys, PublicKeysMatchWireGuardTools) {
  auto generated = keys::GenerateKeypair();
  ASSERT_TRUE(generated) << generated.error().Text();
  auto base = bytesOfKey(generated->priv);

  auto cleared = base;  // already a clamped scalar
  // Applies the scalar clamp. The low three bits of byte 0 are cleared (&248), bit 255 is cleared
  // (&127) and bit 254 is set (|64). For example, a byte 31 of 0x80 becomes 0x00 and then 0x40.
  cleared[0] &= 248;
  cleared[31] = static_cast<unsigned char>((cleared[31] & 127) | 64);
  // Each variant breaks exactly one clamp rule on the clamped bytes. Its derived public key must
  // still equal the generated one, as checked after the loop.
  auto setLow = cleared;
  setLow[0] |= 7;
  auto setHigh = cleared;
  setHigh[31] |= 128;
  auto clearBit254 = cleared;
  clearBit254[31] &= 191;
  std::array<unsigned char, 32> zeros{};
  std::array<unsigned char, 32> ones{};
  ones.fill(0xff);

  struct Case {
    const char* name;
    std::array<unsigned char, 32> bytes;
  };
  // The all-zero and all-ones patterns are the extremes of the byte range, and they must agree
  // with the wg tool just like ordinary keys.
  const Case cases[] = {
      {"generated", base},   {"clamped", cleared},         {"low bits set", setLow},
      {"bit 255 set", setHigh}, {"bit 254 clear", clearBit254}, {"all zero", zeros},
      {"all ones", ones},
  };
  // Each derived public key must match the wg tool byte for byte and be 44 characters long, the
  // base64 length of 32 bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string priv = keyOfBytes(c.bytes);
    auto pub = keys::PublicFromPrivate(priv);
    ASSERT_TRUE(pub) << pub.error().Text();
    EXPECT_EQ(*pub, wgPubkey(priv));
    EXPECT_EQ(pub->size(), 44u);
  }
  // The stored private text keeps its bits; only the derivation clamps.
  EXPECT_EQ(*keys::PublicFromPrivate(keyOfBytes(setLow)), generated->pub);
  EXPECT_EQ(*keys::PublicFromPrivate(keyOfBytes(setHigh)), generated->pub);
  EXPECT_EQ(*keys::PublicFromPrivate(keyOfBytes(clearBit254)), generated->pub);
}

// Two calls must give different private texts. Each private text must be 44 characters ending in
// '=', because 32 bytes leave one pad character.
TEST(Keys, GenerateKeypair) {
  auto a = keys::GenerateKeypair();
  auto b = keys::GenerateKeypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->priv, b->priv);
  for (const auto& kp : {*a, *b}) {
    EXPECT_EQ(kp.priv.size(), 44u);
    EXPECT_EQ(kp.priv.back(), '=');
    EXPECT_EQ(kp.pub, wgPubkey(kp.priv));
  }
}

// Expects a strict decoder. CR and LF are skipped anywhere. Padding must complete a 4-character
// group, and only newlines may follow it. Other white space is an error. An error names the offset
// of the bad character or of the incomplete group.
TEST(Keys, Base64Codec) {
  struct Case {
    std::string in;
    std::string want;  // decoded bytes, or the error text
    bool ok;
  };
  // Worked offsets: "Zm9vYmFyZg" fails at 8, where its unpadded last group starts. "Z===" fails at
  // 1, the first '=', since a group needs at least two data characters. "Zm8=\nx" fails at 5, the
  // 'x' after the padding and newline.
  const Case cases[] = {
      {"", "", true},
      {"Zg==", "f", true},
      {"Zm8=", "fo", true},
      {"Zm9v", "foo", true},
      {"Zm9vYmFy", "foobar", true},
      {"Zm\r\n9v\nYg\r==\n", "foob", true},
      {"QUJ=", "AB", true},  // non-zero unused low bits
      {"QR==", "A", true},
      {"Zm9v\n", "foo", true},
      {"Zg=", "illegal base64 data at input byte 3", false},
      {"Zg", "illegal base64 data at input byte 0", false},
      {"Zm9", "illegal base64 data at input byte 0", false},
      {"Z===", "illegal base64 data at input byte 1", false},
      {"Zg=A", "illegal base64 data at input byte 2", false},
      {"Zg==Zg==", "illegal base64 data at input byte 4", false},
      {"Zm8=\nx", "illegal base64 data at input byte 5", false},
      {"Zm!v", "illegal base64 data at input byte 2", false},
      {"Zm9v Zg==", "illegal base64 data at input byte 4", false},
      {"Zm9vYmFyZg", "illegal base64 data at input byte 8", false},
  };
  // Failing cases compare the full error text, offset included, so a change in how offsets are
  // counted breaks them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = keys::base64Decode(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  // Encoding always pads to a multiple of four: 1 byte gives 2 characters plus "==", and 2 bytes
  // give 3 plus "=". The high bytes in the last pair produce '/' characters.
  const std::pair<std::string, std::string> enc[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
  for (const auto& [raw, text] : enc) EXPECT_EQ(keys::base64Encode(raw), text);
}

// Private key text may carry surrounding white space, including Unicode spaces, and a CRLF inside.
// A base64 failure comes back wrapped with a cause, while a wrong decoded length is reported with
// the actual count and no cause.
TEST(Keys, PublicFromPrivateTexts) {
  auto kp = keys::GenerateKeypair();
  ASSERT_TRUE(kp);
  std::string k = kp->priv;
  // The same bytes with non-zero unused low bits in the last character.
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string lowBits = k;
  // Index 42 is the last data character before the '='. The 32 bytes use 256 of the 258 bits in 43
  // characters, so it carries 2 unused low bits. OR-ing 3 into its alphabet index sets only those
  // bits, and the decoded bytes stay the same.
  lowBits[42] = alphabet[alphabet.find(k[42]) | 3];
  // Both of these encode to 44 characters: 31 bytes end in "==", and 33 bytes have no padding.
  // Only the decoded length tells them apart from a real key.
  std::array<unsigned char, 31> b31{};
  std::array<unsigned char, 33> b33{};
  b31.fill(7);
  b33.fill(7);
  std::string k31 = keys::base64Encode(std::string_view(reinterpret_cast<char*>(b31.data()), 31));
  std::string k33 = keys::base64Encode(std::string_view(reinterpret_cast<char*>(b33.data()), 33));

  struct Case {
    std::string name, in, want;  // want: the public key, or the error text
    std::string cause;
  };
  // "43 characters" fails at byte 40, where its incomplete last group starts. "empty" is white
  // space only, so after trimming it decodes to zero bytes and reaches the length check instead of
  // a decode error.
  const Case cases[] = {
      {"plain", k, kp->pub, ""},
      {"surrounding white space", " \t" + k + "\r\n", kp->pub, ""},
      {"unicode white space", "\u3000" + k + "\u00a0", kp->pub, ""},
      {"CRLF inside", k.substr(0, 20) + "\r\n" + k.substr(20), kp->pub, ""},
      {"non-zero low bits", lowBits, kp->pub, ""},
      {"43 characters", k.substr(0, 43), "私钥不是合法 base64：illegal base64 data at input byte 40",
       "illegal base64 data at input byte 40"},
      {"bad character", "ab*" + k.substr(3),
       "私钥不是合法 base64：illegal base64 data at input byte 2",
       "illegal base64 data at input byte 2"},
      {"31 bytes", k31, "私钥长度应为 32 字节，实际 31", ""},
      {"33 bytes", k33, "私钥长度应为 32 字节，实际 33", ""},
      {"empty", "  \n", "私钥长度应为 32 字节，实际 0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = keys::PublicFromPrivate(c.in);
    if (got) {
      EXPECT_EQ(*got, c.want);
      continue;
    }
    EXPECT_EQ(got.error().Text(), c.want);
    // Unwrap yields the underlying base64 error only for decode failures. For length errors it
    // yields nothing, and that compares as an empty cause.
    auto cause = got.error().Unwrap();
    EXPECT_EQ(cause ? cause->Text() : "", c.cause);
  }
}

// Run with umask 022, the new directories must still be 0700 and the file 0600. The umask defaults
// would have given 0755 and 0644.
TEST(Keys, LoadOrCreateKeyMakesDirectoryAndFile) {
  TempDir tmp;
  mode_t old = umask(022);
  std::string path = tmp.File("a/b/key");
  auto made = keys::LoadOrCreateKey(path);
  // The umask is restored right after the call, before any ASSERT can return early and leave it
  // changed for later tests.
  umask(old);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(modeOf(tmp.File("a")), 0700u);
  EXPECT_EQ(modeOf(tmp.File("a/b")), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(ReadFile(path), made->priv + "\n");
  // 45 bytes are the 44 key characters plus one newline.
  EXPECT_EQ(ReadFile(path).size(), 45u);
  EXPECT_EQ(made->pub, wgPubkey(made->priv));
  // Nothing but the key is left in the directory.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.File("a/b"))) ++entries;
  EXPECT_EQ(entries, 1);

  // Reloading accepts any trailing white space and leaves a valid existing file untouched. The
  // content, including its own tail, must come back byte for byte.
  for (std::string tail : {"\n", "\r\n", "  ", "\n\n\t"}) {
    SCOPED_TRACE(testing::PrintToString(tail));
    writeAll(path, made->priv + tail);
    auto again = keys::LoadOrCreateKey(path);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->priv, made->priv);
    EXPECT_EQ(again->pub, made->pub);
    EXPECT_EQ(ReadFile(path), made->priv + tail);
  }
}

// An existing directory keeps its own mode (0755 here). A bare name with no directory part is
// created in the working directory, with nothing else written there.
TEST(Keys, LoadOrCreateKeyKeepsExistingDirectoryAndBareName) {
  TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  auto made = keys::LoadOrCreateKey(tmp.File("key"));
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(modeOf(tmp.path()), 0755u);

  auto cwd = fs::current_path();
  fs::create_directory(tmp.File("bare"));
  fs::current_path(tmp.File("bare"));
  auto bare = keys::LoadOrCreateKey("key");
  // The working directory is restored before ASSERT_TRUE, because a failing ASSERT returns from
  // the test at once.
  fs::current_path(cwd);
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(ReadFile(tmp.File("bare/key")), bare->priv + "\n");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.File("bare"))) ++entries;
  EXPECT_EQ(entries, 1);

  // No key path (cloud mode chosen by flag over a file without key_file):
  // the error says so, and nothing is written in the working directory.
  fs::current_path(tmp.File("bare"));
  // An empty path is rejected with its own message. The directory count below confirms that
  // nothing was created in the working directory.
  auto none = keys::LoadOrCreateKey("");
  fs::current_path(cwd);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "密钥文件路径为空（本地配置没有 key_file）");
  entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.File("bare"))) ++entries;
  EXPECT_EQ(entries, 1);
}

// For each damaged content, the error is the parse error prefixed with the file path, and that
// cause stays reachable through Unwrap. The file must still hold the damaged text afterwards, so
// no new key was written over it.
TEST(Keys, DamagedKeyFileIsLeftUnchanged) {
  TempDir tmp;
  std::string path = tmp.File("key");
  std::array<unsigned char, 31> b31{};
  std::string k31 =
      keys::base64Encode(std::string_view(reinterpret_cast<char*>(b31.data()), b31.size()));
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"bad key\n", path + " 里的私钥坏了：私钥不是合法 base64：illegal base64 data at input byte 3"},
      {k31 + "\n", path + " 里的私钥坏了：私钥长度应为 32 字节，实际 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    writeAll(path, c.content);
    auto got = keys::LoadOrCreateKey(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    ASSERT_TRUE(got.error().Unwrap());
    EXPECT_EQ(path + " 里的私钥坏了：" + got.error().Unwrap()->Text(), c.want);
    EXPECT_EQ(ReadFile(path), c.content);
  }
}

// Read failures are returned in the form "read PATH: is a directory" or "open PATH: permission
// denied". They are not treated as a missing key.
TEST(Keys, UnreadableKeyFileIsNeverReplaced) {
  TempDir tmp;
  std::string dirPath = tmp.File("key");
  fs::create_directory(dirPath);
  auto got = keys::LoadOrCreateKey(dirPath);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "read " + dirPath + ": is a directory");
  EXPECT_TRUE(fs::is_directory(dirPath));

  if (geteuid() == 0) return;  // root reads any file
  std::string locked = tmp.File("locked");
  writeAll(locked, "");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  got = keys::LoadOrCreateKey(locked);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "open " + locked + ": permission denied");
  // The unreadable file is still empty afterwards. Unlike a readable empty file, it is not
  // replaced.
  EXPECT_EQ(fs::file_size(locked), 0u);
}

// A file that is empty or white space only is replaced by a fresh key. Its mode is tightened from
// 0644 to 0600, and no temporary entry is left in the directory.
TEST(Keys, EmptyKeyFileIsReplaced) {
  for (std::string content : {"", " \n", "\r\n\t"}) {
    SCOPED_TRACE(testing::PrintToString(content));
    TempDir tmp;
    std::string path = tmp.File("key");
    writeAll(path, content);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    auto got = keys::LoadOrCreateKey(path);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(ReadFile(path), got->priv + "\n");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(got->pub, wgPubkey(got->priv));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1);
  }
}

// The child fills the empty file after about 120 ms, and LoadOrCreateKey must return the child's
// key. It must therefore wait or re-read an empty file for at least that long before writing its
// own key.
TEST(Keys, EmptyKeyFileFilledSoonIsRead) {
  TempDir tmp;
  std::string path = tmp.File("key");
  writeAll(path, "");
  auto theirs = keys::GenerateKeypair();
  ASSERT_TRUE(theirs);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A writer that created the file a moment ago and is still writing it.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    // The open has O_TRUNC but no O_CREAT, so the child writes into the file the parent already
    // made.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    std::string line = theirs->priv + "\n";
    bool ok = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // _exit skips the atexit handlers and stdio flushing that the child inherited from the test
    // process.
    _exit(ok ? 0 : 1);
  }
  auto got = keys::LoadOrCreateKey(path);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->priv, theirs->priv);
  EXPECT_EQ(got->pub, theirs->pub);
}

// Several processes start together on one key path and must all end with the
// key that the file holds.
TEST(Keys, ConcurrentProcessesEndWithOneKey) {
  // Each process reports either "priv pub" or "error: ..." through its own pipe.
  constexpr int kProcs = 6;
  for (bool startEmpty : {false, true}) {
    SCOPED_TRACE(startEmpty ? "empty file" : "missing file");
    TempDir tmp;
    std::string path = tmp.File("state/key");
    if (startEmpty) {
      fs::create_directory(tmp.File("state"));
      writeAll(path, "");
    }
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<std::pair<pid_t, int>> kids;
    for (int i = 0; i < kProcs; ++i) {
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child must close its copy of the gate's write end. Otherwise read would never see
        // end-of-file, and the child would block forever.
        close(gate[1]);
        close(out[0]);
        char c;
        (void)!read(gate[0], &c, 1);  // returns when the parent closes the gate
        auto kp = keys::LoadOrCreateKey(path);
        std::string line = kp ? kp->priv + " " + kp->pub : "error: " + kp.error().Text();
        bool ok = write(out[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        _exit(ok ? 0 : 1);
      }
      // The parent closes the write end of each result pipe. Its read loop can then reach
      // end-of-file once that child exits.
      close(out[1]);
      kids.emplace_back(pid, out[0]);
    }
    // Closing the last write end of the gate makes every blocked child's read return 0 together,
    // which starts all the LoadOrCreateKey calls at once.
    close(gate[0]);
    close(gate[1]);
    std::vector<std::string> results;
    for (auto [pid, fd] : kids) {
      std::string line;
      std::array<char, 256> buf{};
      // Reads until end-of-file, because a child's line may arrive in more than one chunk.
      for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) line.append(buf.data(), n);
      close(fd);
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      results.push_back(line);
    }
    std::string file = ReadFile(path);
    // Exactly one 45-byte key line in the file shows that no two processes' writes were mixed.
    ASSERT_EQ(file.size(), 45u);
    std::string priv = file.substr(0, 44);
    // Every process, including those that found the file already filled, must report the key the
    // file holds, paired with its wg-derived public key.
    for (const auto& r : results) EXPECT_EQ(r, priv + " " + wgPubkey(priv));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.File("state"))) ++entries;
    EXPECT_EQ(entries, 1);
  }
}

}  // namespace
