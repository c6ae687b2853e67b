/*
 * Exercises the JSON library: Parse for whole documents with exact error texts, ParseFirst and
 * DecodeFirst for the first value of a stream, quoting and indented output, and Record-driven
 * Unmarshal and Marshal of site::Config, site::LocalConfig and a local Envelope. Type errors name
 * Go-style types and fields, taken from each Record's goName. The decode tests seed the target
 * before decoding, so each check can show which fields a null, an absent key or a type error
 * leaves alone.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "site/config.h"
#include "site/config_json.h"

namespace {

// Folds success into the text ok, so each table row compares a single string.
std::string ParseError(std::string_view text) {
  auto v = json::Parse(text);
  return v ? std::string("ok") : v.error().Text();
}

// At the end of input, an unfinished literal or number names a space as the bad character, as with
// -, 1. and tru. An unfinished container, key or string reports the end of input instead. A
// leading zero ends the number, so 01 fails after the top-level value. Depth counts openers: 10000
// closed [ parse, 10000 unclosed reach the end of input, and the 10001st opener fails. So 9999 [
// followed by two { fail on the second {, which is the 10001st.
TEST(JsonParse, SyntaxErrors) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\'")", R"(invalid character '\'' in string escape code)"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"("\u12)", R"(invalid character ' ' in \u hexadecimal character escape)"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {std::string(100000, '['), "invalid character '[' exceeded max depth"},
      {std::string(9999, '[') + R"({"a":{)", "invalid character '{' exceeded max depth"},
      {std::string(10000, '['), "unexpected end of JSON input"},
      {std::string(10000, '[') + std::string(10000, ']'), "ok"},
      {R"( {"a":[1,-0.5e+3,true,false,null,"x",{}]} )", "ok"},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters go into the trace, keeping the 100000-character inputs out of
    // failure output.
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(ParseError(c.in), c.want);
  }
}

// Unlike Parse, ParseFirst stops after one value and ignores what follows. It reports empty input
// as EOF and a cut value as unexpected EOF. Syntax inside the value still fails: 100000 { stop at
// the second {, which is not a key string, before any depth limit, while 100000 [ hit that limit.
// A number ends at its first non-digit, so 123abc gives 123.
TEST(JsonParse, FirstValueOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {R"({"code":)", "unexpected EOF"},
      {"  tru", "unexpected EOF"},
      {"[1,2", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"<html><body>502</body></html>", "invalid character '<' looking for beginning of value"},
      {std::string(100000, '{'), "invalid character '{' looking for beginning of object key string"},
      {std::string(100000, '['), "invalid character '[' exceeded max depth"},
      {R"({"code":0} trailing <garbage>)", R"({"code":0})"},
      {R"( [1,2]]])", "[1,2]"},
      {"123abc", "123"},
      {"\"s\"x", R"("s")"},
      {"7", "7"},
      {"true ", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    auto v = json::ParseFirst(c.in);
    // Successes are compared through compact Marshal output, which drops the input's whitespace,
    // as in [1,2].
    EXPECT_EQ(v ? json::Marshal(*v) : v.error().Text(), c.want);
  }
  // The two end-of-input errors are the shared values from ErrEOF and ErrUnexpectedEOF, matched by
  // identity, so a caller can tell empty input from a truncated one.
  auto eof = json::ParseFirst("");
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().SameAs(json::ErrEOF()));
  auto cut = json::ParseFirst("{");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().SameAs(json::ErrUnexpectedEOF()));
}

// Surrogate pairs join into one character, while a lone or reversed surrogate becomes one U+FFFD
// each. In the malformed UTF-8 cases every byte gives its own U+FFFD, so a three-byte sequence
// yields three.
TEST(JsonParse, StringsAndDocument) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4e2d")", "é中"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud800x")", "\uFFFDx"},
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {R"("\ud800\ud83d\ude00")", "\uFFFD\U0001F600"},
      {"\"a\xff" "b\"", "a\uFFFDb"},
      {"\"\xe4\xb8\"", "\uFFFD\uFFFD"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xc0\xaf\"", "\uFFFD\uFFFD"},
      {"\"\xf4\x90\x80\x80\"", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->Text(), c.want);
  }

  // Object members keep their order and their duplicates: four members, with b at 0 and at 2. Find
  // is case-sensitive and returns the later b. Numbers keep their source text, and Marshal
  // reproduces the input byte for byte.
  auto doc = json::Parse(R"({"b":1,"a":[true,null],"b":"x","n":-1.50e3})");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->size(), 4u);
  EXPECT_EQ(doc->Key(0), "b");
  EXPECT_EQ(doc->Key(2), "b");
  EXPECT_EQ(doc->Find("b")->Text(), "x");
  EXPECT_EQ(doc->Find("n")->Text(), "-1.50e3");
  EXPECT_EQ(doc->Find("B"), nullptr);
  EXPECT_EQ(json::Marshal(*doc), R"({"b":1,"a":[true,null],"b":"x","n":-1.50e3})");
  json::Value sorted = *doc;
  // SortKeys is stable: the two b members keep their order, 1 before x.
  sorted.SortKeys();
  EXPECT_EQ(json::Marshal(sorted), R"({"a":[true,null],"b":1,"b":"x","n":-1.50e3})");
}

// A 10000-deep array, the deepest the parser accepts, must survive copy, move and Marshal.
TEST(JsonParse, DeepNestingNeverOverflows) {
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  auto v = json::Parse(deep);
  ASSERT_TRUE(v);
  json::Value copy = *v;
  EXPECT_EQ(json::Marshal(copy), deep);
  copy = std::move(*v);
  EXPECT_EQ(json::Marshal(copy).size(), deep.size());

  // Built by hand far deeper than the parser allows: freeing and writing it need no stack.
  json::Value root = json::Value::Array();
  json::Value* cur = &root;
  // Append returns a reference to the new element, so cur walks down one level each time. Root
  // plus 100000 arrays make 100001 pairs of brackets, 200002 characters.
  for (int i = 0; i < 100000; ++i) cur = &cur->Append(json::Value::Array());
  EXPECT_EQ(json::Marshal(root).size(), 200002u);
}

TEST(JsonWrite, EscapesAndLayout) {
  std::string got;
  json::AppendQuoted(got, "a\"b\\c\n\r\t\b\f\x01\x1f\x7f<>&\u2028\u2029\xff é中\U0001F600");
  EXPECT_EQ(got, R"("a\"b\\c\n\r\t\b\f\u0001\u001f)" "\x7f" R"(\u003c\u003e\u0026\u2028\u2029\ufffd é中)"
                 "\U0001F600\"");

  auto v = json::Parse(R"({"a":[],"b":{},"c":[1,{"d":"x"}],"e":null})");
  ASSERT_TRUE(v);
  // MarshalIndent uses two spaces per level, keeps empty containers on one line, and ends without
  // a newline.
  EXPECT_EQ(json::MarshalIndent(*v), "{\n"
                                     "  \"a\": [],\n"
                                     "  \"b\": {},\n"
                                     "  \"c\": [\n"
                                     "    1,\n"
                                     "    {\n"
                                     "      \"d\": \"x\"\n"
                                     "    }\n"
                                     "  ],\n"
                                     "  \"e\": null\n"
                                     "}");
  EXPECT_EQ(json::MarshalIndent(json::Value::Object()), "{}");
  // Marshal applies the same escaping of < & > as AppendQuoted.
  EXPECT_EQ(json::Marshal(json::Value::String("<&>")), R"("\u003c\u0026\u003e")");
}

// ---------------------------------------------------------------------------
// Records

struct Envelope {
  int32_t Code = 0;
  std::string Msg;
  // Holds the source text of data unparsed, inner whitespace included. Marshal writes it
  // compacted, and writes an empty one as null.
  json::RawMessage Data;
  // Engaged whenever config appears with any value but null, even one of the wrong type. With
  // omitEmpty an empty optional is left out of Marshal output.
  std::optional<site::Config> Cfg;
};

}  // namespace

// Maps each JSON key to a member, and the tuple order is the Marshal order. goName supplies the
// struct name in messages, its part after the dot, as in cloudEnvelope.config; Config's own name,
// sdwan.Config, appears there as the field type.
template <>
struct json::Record<Envelope> {
  static constexpr std::string_view goName = "sdwan.cloudEnvelope";
  static constexpr auto fields = std::make_tuple(  //
      Field("code", &Envelope::Code),             //
      Field("msg", &Envelope::Msg),               //
      Field("data", &Envelope::Data),             //
      Field("config", &Envelope::Cfg, {.omitEmpty = true}));
};

namespace {

// Key matching ignores case but nothing else, and of two matching keys the later wins. Integers
// must be written as integers within int32: both bounds and -0 pass, while one past either bound,
// 1.0 and 1e2 fail with the number quoted in the message. A value of the wrong kind names only its
// kind. Field paths join the innermost struct name to the JSON path from the top, as
// Peer.peers.keepalive.
TEST(JsonRecord, DecodeConfig) {
  struct Case {
    std::string in;
    std::string err;  // empty: no error
    // Runs even when decoding fails, to check what was decoded before and after the error.
    std::function<void(const site::Config&)> check;
  };
  const Case cases[] = {
      {R"({"Role":"hub","IF_NAME":"wg1"})", "",
       [](const site::Config& c) {
         EXPECT_EQ(c.Role, "hub");
         EXPECT_EQ(c.IfName, "wg1");
       }},
      {R"({"ROLE":"hub","role":"branch"})", "", [](const site::Config& c) { EXPECT_EQ(c.Role, "branch"); }},
      {R"({"role":"branch","ROLE":"hub"})", "", [](const site::Config& c) { EXPECT_EQ(c.Role, "hub"); }},
      {R"({"rolE":"hub","unknown":{"x":[1,{"y":null}]},"lanIf":"x"})", "",
       [](const site::Config& c) {
         EXPECT_EQ(c.Role, "hub");
         // lanIf stays unmatched, since it differs from lan_if by more than case, and is skipped
         // like any unknown key.
         EXPECT_EQ(c.LanIf, "");
       }},
      {R"({"listen_port":-2147483648,"mtu":2147483647})", "",
       [](const site::Config& c) {
         EXPECT_EQ(c.ListenPort, INT32_MIN);
         EXPECT_EQ(c.MTU, INT32_MAX);
       }},
      {R"({"listen_port":-0})", "", [](const site::Config& c) { EXPECT_EQ(c.ListenPort, 0); }},
      {R"({"listen_port":2147483648})",
       "json: cannot unmarshal number 2147483648 into Go struct field Config.listen_port of type int32", nullptr},
      {R"({"listen_port":-2147483649})",
       "json: cannot unmarshal number -2147483649 into Go struct field Config.listen_port of type int32", nullptr},
      {R"({"listen_port":1.0})",
       "json: cannot unmarshal number 1.0 into Go struct field Config.listen_port of type int32", nullptr},
      {R"({"listen_port":1e2})",
       "json: cannot unmarshal number 1e2 into Go struct field Config.listen_port of type int32", nullptr},
      {R"({"listen_port":"51820"})",
       "json: cannot unmarshal string into Go struct field Config.listen_port of type int32", nullptr},
      {R"({"mtu":true})", "json: cannot unmarshal bool into Go struct field Config.mtu of type int32", nullptr},
      {R"({"role":1})", "json: cannot unmarshal number into Go struct field Config.role of type sdwan.Role",
       nullptr},
      {R"({"if_name":["wg0"]})", "json: cannot unmarshal array into Go struct field Config.if_name of type string",
       nullptr},
      {R"({"peers":{}})", "json: cannot unmarshal object into Go struct field Config.peers of type []sdwan.Peer",
       nullptr},
      {R"({"peers":"x"})", "json: cannot unmarshal string into Go struct field Config.peers of type []sdwan.Peer",
       nullptr},
      {R"({"peers":[1]})", "json: cannot unmarshal number into Go struct field Config.peers of type sdwan.Peer",
       nullptr},
      {R"({"peers":[{"name":"a"},{"keepalive":"25"}]})",
       "json: cannot unmarshal string into Go struct field Peer.peers.keepalive of type int32",
       [](const site::Config& c) {
         // The first peer was decoded before the error in the second one.
         ASSERT_EQ(c.Peers.size(), 2u);
         EXPECT_EQ(c.Peers[0].Name, "a");
       }},
      {R"({"broadcast":[]})",
       "json: cannot unmarshal array into Go struct field Config.broadcast of type sdwan.Broadcast", nullptr},
      {R"({"broadcast":{"ports":[1,"x",3]}})",
       "json: cannot unmarshal string into Go struct field Broadcast.broadcast.ports of type int32",
       [](const site::Config& c) { EXPECT_EQ(c.Broadcast.Ports, (site::List<int32_t>{1, 0, 3})); }},
      {R"({"relay":{"forwards":[{"ports":[1.5]}]}})",
       "json: cannot unmarshal number 1.5 into Go struct field Forward.relay.forwards.ports of type int32", nullptr},
      {R"({"relay":{"groups":[{"nets":[7]}]}})",
       "json: cannot unmarshal number into Go struct field RelayGroup.relay.groups.nets of type string", nullptr},
      // The first type error is reported, the rest still decoded.
      {R"({"mtu":"x","listen_port":true,"if_name":"wg9"})",
       "json: cannot unmarshal string into Go struct field Config.mtu of type int32",
       [](const site::Config& c) { EXPECT_EQ(c.IfName, "wg9"); }},
      // A syntax error wins over type errors.
      {R"({"mtu":"x",})", "invalid character '}' looking for beginning of object key string", nullptr},
      {"[]", "json: cannot unmarshal array into Go value of type sdwan.Config", nullptr},
      {R"("x")", "json: cannot unmarshal string into Go value of type sdwan.Config", nullptr},
      {R"({"mtu":1} {})", "invalid character '{' after top-level value", nullptr},
      // null leaves scalars and records alone, makes lists nil.
      {"null", "", [](const site::Config& c) { EXPECT_EQ(c.MTU, 7); }},
      {R"({"mtu":null,"role":null,"broadcast":null,"peers":null})", "",
       [](const site::Config& c) {
         EXPECT_EQ(c.MTU, 7);
         EXPECT_EQ(c.Role, "seed");
         EXPECT_TRUE(c.Broadcast.Enable);
         EXPECT_TRUE(c.Peers.IsNil());
       }},
      {R"({"peers":[]})", "",
       [](const site::Config& c) {
         EXPECT_TRUE(c.Peers.empty());
         EXPECT_FALSE(c.Peers.IsNil());
       }},
      {R"({"peers":[null,{"name":"b"}]})", "",
       [](const site::Config& c) {
         ASSERT_EQ(c.Peers.size(), 2u);
         // A null element yields a default Peer.
         EXPECT_EQ(c.Peers[0], site::Peer{});
         EXPECT_EQ(c.Peers[1].Name, "b");
       }},
      // Repeated keys: objects merge, arrays decode into the elements already there.
      {R"({"broadcast":{"enable":false,"ports":[1]},"broadcast":{"extra_ports":[2]}})", "",
       [](const site::Config& c) {
         // The second broadcast object merges into the first: enable and ports stay, and
         // extra_ports is added.
         EXPECT_FALSE(c.Broadcast.Enable);
         EXPECT_EQ(c.Broadcast.Ports, (site::List<int32_t>{1}));
         EXPECT_EQ(c.Broadcast.ExtraPorts, (site::List<int32_t>{2}));
       }},
      {R"({"peers":[{"name":"a","keepalive":5},{"name":"c"}],"peers":[{"name":"b"}]})", "",
       [](const site::Config& c) {
         // The second, shorter array cuts the list to one element. Decoding into that element
         // keeps keepalive 5 while the name becomes b.
         ASSERT_EQ(c.Peers.size(), 1u);
         EXPECT_EQ(c.Peers[0].Name, "b");
         EXPECT_EQ(c.Peers[0].Keepalive, 5);
       }},
      {R"({"peers":[{"name":"a"}],"peers":[{"lan_net":"x"},{"name":"d"}]})", "",
       [](const site::Config& c) {
         // The second, longer array decodes into element 0, adding lan_net to name a, and appends
         // d as a new element.
         ASSERT_EQ(c.Peers.size(), 2u);
         EXPECT_EQ(c.Peers[0].Name, "a");
         EXPECT_EQ(c.Peers[0].LANNet, "x");
         EXPECT_EQ(c.Peers[1].Name, "d");
       }},
      {"{\"role\":\"a\xff\",\"address\":\"\\ud800\"}", "",
       [](const site::Config& c) {
         // An invalid byte and a lone surrogate escape both decode to U+FFFD.
         EXPECT_EQ(c.Role, "a\uFFFD");
         EXPECT_EQ(c.Address, "\uFFFD");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Each case starts from a new Config. The seeded MTU, Role and Broadcast.Enable show what null
    // and absent keys leave alone.
    site::Config cfg;
    cfg.MTU = 7;
    cfg.Role = "seed";
    cfg.Broadcast.Enable = true;
    auto st = json::Unmarshal(c.in, cfg);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.err);
    if (c.check) c.check(cfg);
  }
}

// LocalConfig embeds Config, so Config's keys are read at the top level beside LocalConfig's own,
// while a nested config object matches nothing. Errors name the embedded struct in the path, as
// LocalConfig.Config.listen_port and Peer.Config.peers.name.
TEST(JsonRecord, EmbeddedKeysAndFolding) {
  struct Case {
    std::string in, err;
    std::function<void(const site::LocalConfig&)> check;
  };
  const Case cases[] = {
      {R"({"source":"cloud","role":"hub","Token":"t"})", "",
       [](const site::LocalConfig& l) {
         EXPECT_EQ(l.Source, "cloud");
         EXPECT_EQ(l.Cfg.Role, "hub");
         EXPECT_EQ(l.Token, "t");
       }},
      // Simple case folding: ſ is s and the Kelvin sign is k.
      {"{\"\xc5\xbfOURCE\":\"cloud\",\"\xe2\x84\xaa" "ey_file\":\"/k\",\"IF_NAME\":\"wg7\"}", "",
       [](const site::LocalConfig& l) {
         EXPECT_EQ(l.Source, "cloud");
         EXPECT_EQ(l.KeyFile, "/k");
         EXPECT_EQ(l.Cfg.IfName, "wg7");
       }},
      // İ and ı fold only to themselves, never to i or I.
      {"{\"\xc4\xb1" "f_name\":\"wg7\",\"\xc4\xb0" "F_NAME\":\"wg8\",\"pr\xc4\xb1vate_key\":\"k\"}", "",
       [](const site::LocalConfig& l) {
         EXPECT_EQ(l.Cfg.IfName, "");
         EXPECT_EQ(l.Cfg.PrivateKey, "");
       }},
      {R"({"config":{"role":"hub"}})", "", [](const site::LocalConfig& l) { EXPECT_EQ(l.Cfg.Role, ""); }},
      {R"({"listen_port":"x"})",
       "json: cannot unmarshal string into Go struct field LocalConfig.Config.listen_port of type int32", nullptr},
      {R"({"poll_sec":"x"})",
       "json: cannot unmarshal string into Go struct field LocalConfig.poll_sec of type int32", nullptr},
      {R"({"peers":[{"name":1}]})",
       "json: cannot unmarshal number into Go struct field Peer.Config.peers.name of type string", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A fresh LocalConfig per case, so no field carries over from the previous case.
    site::LocalConfig lc;
    auto st = json::Unmarshal(c.in, lc);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.err);
    if (c.check) c.check(lc);
  }
}

TEST(JsonRecord, RawAndOptional) {
  Envelope env;
  // DecodeFirst stops after the first value, ignoring the trailing <tail>. data keeps its text
  // from the first to the last character of the value, inner spaces included.
  ASSERT_TRUE(json::DecodeFirst(R"( {"code":0,"data": { "ver" : 3 } ,"config":{"role":"hub"}} <tail>)", env));
  EXPECT_EQ(env.Data.text, R"({ "ver" : 3 })");
  ASSERT_TRUE(env.Cfg);
  EXPECT_EQ(env.Cfg->Role, "hub");
  // A present Cfg is written in full. Config fields that are always written appear even when
  // empty, while others such as lan_if and mtu are left out when empty.
  EXPECT_EQ(json::Marshal(env),
            R"({"code":0,"msg":"","data":{"ver":3},"config":{"role":"hub","if_name":"","listen_port":0,)"
            R"("address":"","private_key":"","peers":null,"broadcast":{"enable":false},)"
            R"("transit":{"enable":false},"relay":{}}})");

  // A null data keeps the text null, and a null config clears Cfg, so Marshal leaves config out.
  ASSERT_TRUE(json::Unmarshal(R"({"data":null,"config":null})", env));
  EXPECT_EQ(env.Data.text, "null");
  EXPECT_FALSE(env.Cfg);
  EXPECT_EQ(json::Marshal(env), R"({"code":0,"msg":"","data":null})");

  Envelope fresh;
  // An absent data leaves the RawMessage empty, and Marshal writes it as null.
  ASSERT_TRUE(json::Unmarshal(R"({"code":410})", fresh));
  EXPECT_TRUE(fresh.Data.empty());
  EXPECT_EQ(json::Marshal(fresh), R"({"code":410,"msg":"","data":null})");

  // A wrong type still allocates the record, as a Go pointer would be.
  Envelope bad;
  auto st = json::Unmarshal(R"({"config":"x"})", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "json: cannot unmarshal string into Go struct field cloudEnvelope.config of type sdwan.Config");
  EXPECT_TRUE(bad.Cfg);

  // With nothing to read, DecodeFirst fails with the shared ErrEOF value.
  auto none = json::DecodeFirst("", bad);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(json::ErrEOF()));
}

// Each text is in Marshal's own form, so decoding and re-encoding must give it back byte for byte,
// and decoding MarshalIndent output must give an equal Config. full sets every field. minimal and
// emptyLists differ only in peers, null against [], which must survive as nil against empty.
TEST(JsonRecord, ConfigRoundTrip) {
  const std::string full =
      R"({"role":"relay","if_name":"wg0","firewall_backend":"iptables","lan_if":"br-lan","listen_port":51820,)"
      R"("address":"10.66.9.1/24","private_key":"k\u003c\u0026\u003e","local_lan_net":"192.168.9.0/24",)"
      R"("hub_public_key":"hk","hub_endpoint":"h:1","mtu":1420,)"
      R"("peers":[{"name":"a\"\\\n\u2028","public_key":"p","endpoint":"e:1","lan_net":"l","virtual_net":"v",)"
      R"("keepalive":-1},{"name":"b","public_key":"q","lan_net":"","virtual_net":""}],)"
      R"("broadcast":{"enable":true,"ports":[37020,5353],"extra_ports":[1]},)"
      R"("transit":{"enable":true,"via":"hub"},)"
      R"("relay":{"forwards":[{"from":"a","to":"b","ports":[22]},{"from":"b","to":"a"}],"strict":true,)"
      R"("groups":[{"name":"g","nets":["10.66.1.0/24"]},{"nets":[]},{"nets":null}]}})";
  const std::string minimal =
      R"({"role":"","if_name":"","listen_port":0,"address":"","private_key":"","peers":null,)"
      R"("broadcast":{"enable":false},"transit":{"enable":false},"relay":{}})";
  const std::string emptyLists =
      R"({"role":"","if_name":"","listen_port":0,"address":"","private_key":"","peers":[],)"
      R"("broadcast":{"enable":false},"transit":{"enable":false},"relay":{}})";
  for (const std::string& text : {full, minimal, emptyLists}) {
    SCOPED_TRACE(text);
    site::Config a;
    ASSERT_TRUE(json::Unmarshal(text, a));
    EXPECT_EQ(json::Marshal(a), text);
    site::Config b;
    ASSERT_TRUE(json::Unmarshal(json::MarshalIndent(a), b));
    EXPECT_EQ(a, b);
  }
  site::Config c;
  ASSERT_TRUE(json::Unmarshal(full, c));
  // The escaped name, U+2028 included, decodes to raw characters.
  EXPECT_EQ(c.Peers[0].Name, "a\"\\\n\u2028");
  // An empty nets list stays non-nil and a null one stays nil; both are written back as they came.
  EXPECT_TRUE(c.Relay.Groups[1].Nets.nonNil);
  EXPECT_TRUE(c.Relay.Groups[2].Nets.IsNil());

  // Unset fields show which keys MarshalIndent always writes. Peer lan_net and virtual_net appear
  // empty while endpoint and keepalive do not, and broadcast writes ports, which is set, but not
  // the empty extra_ports.
  site::Config small;
  small.Role = "hub";
  site::Peer peer;
  peer.Name = "a";
  peer.PublicKey = "p";
  small.Peers.push_back(peer);
  small.Broadcast.Ports = {1, 2};
  EXPECT_EQ(json::MarshalIndent(small), R"({
  "role": "hub",
  "if_name": "",
  "listen_port": 0,
  "address": "",
  "private_key": "",
  "peers": [
    {
      "name": "a",
      "public_key": "p",
      "lan_net": "",
      "virtual_net": ""
    }
  ],
  "broadcast": {
    "enable": false,
    "ports": [
      1,
      2
    ]
  },
  "transit": {
    "enable": false
  },
  "relay": {}
})");
}

}  // namespace
