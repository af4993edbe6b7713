// Header records: the lines a request writes and their order, what a response reads (lengths,
// dates, Expires seconds, ranges, challenges), defaults, and the copy rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cookies/NetDateTime.h"
#include "http/NetAuthentication.h"
#include "http/NetHTTPHeaderInfo.h"
#include "support/ScopedTimeZone.h"

namespace {

constexpr double kMillisecond = 1.0 / 86400000.0;
const std::string kAgentLine = "User-Agent: Mozilla/3.0 (compatible; Velmora Net Library)";

std::vector<std::string> Lines(const TStringList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// A response record that has read `lines`.
void Read(TNetResponseHeaderInfo& r, const std::vector<std::string>& lines) {
  r.HeaderLines().Clear();
  for (const std::string& l : lines) r.HeaderLines().Add(l);
  r.ReadFromLines();
}

TEST(RequestWrite, NewRequestWritesTheDefaultsInOrder) {
  TNetRequestHeaderInfo r;
  r.SetHost("example.com");
  r.WriteToLines();
  EXPECT_EQ(Lines(r.HeaderLines()),
            (std::vector<std::string>{"Content-Type: text/html", "Host: example.com",
                                      "Accept: text/html, */*", kAgentLine}));
  r.SetContentType("");
  r.WriteToLines();  // rebuilt from scratch: nothing left over
  EXPECT_EQ(r.HeaderLines()[0], "Host: example.com");
}

TEST(RequestWrite, EveryFieldInItsPlaceAndCustomLinesInTheMiddle) {
  ScopedTimeZone tz(SHANGHAI);
  TNetRequestHeaderInfo r;
  r.SetConnection("keep-alive");
  r.SetContentVersion("1");
  r.SetContentEncoding("gzip");
  r.SetContentLanguage("zh");
  r.SetContentLength(5);
  r.SetCacheControl("no-cache");
  r.SetDate(EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0));
  r.SetExpires(EncodeDate(1994, 11, 7));
  r.SetPragma("no-cache");
  TStringList custom;
  custom.Add("Cookie: a=1");
  custom.Add("host: custom");
  custom.Add("Cookie: b=2");
  r.SetCustomHeaders(custom);
  r.SetProxyConnection("keep-alive");
  r.SetHost("h:8080");
  r.SetAcceptCharSet("gbk");
  r.SetAcceptEncoding("identity");
  r.SetAcceptLanguage("zh-cn");
  r.SetFrom("me@h");
  r.SetReferer("http://r/");
  r.SetLastModified(EncodeDate(2000, 1, 2));
  r.SetContentRangeStart(100);
  r.SetUsername("Aladdin");
  r.SetPassword("open sesame");
  r.SetBasicAuthentication(true);
  r.WriteToLines();
  EXPECT_EQ(Lines(r.HeaderLines()),
            (std::vector<std::string>{
                "Connection: keep-alive", "Content-Version: 1", "Content-Encoding: gzip",
                "Content-Language: zh", "Content-Type: text/html", "Content-Length: 5",
                "Cache-control: no-cache", "Date: Sun, 6 Nov 1994 08:49:37 +0800",
                "Expires: Mon, 7 Nov 1994 00:00:00 +0800", "Pragma: no-cache", "Cookie: a=1",
                // A field set over a custom line of the same name replaces it in place.
                "Host: h:8080", "Cookie: b=2", "Proxy-Connection: keep-alive",
                "Accept: text/html, */*", "Accept-Charset: gbk", "Accept-Encoding: identity",
                "Accept-Language: zh-cn", "From: me@h", "Referer: http://r/", kAgentLine,
                "If-Modified-Since: Sun, 2 Jan 2000 00:00:00 +0800", "Range: bytes=100-",
                "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}));
  ASSERT_NE(r.Authentication(), nullptr);  // kept for the next request

  r.SetContentRangeStart(0);
  r.SetContentRangeEnd(499);
  r.WriteToLines();
  EXPECT_EQ(r.HeaderLines().HeaderValue("Range"), "bytes=0-499");
}

TEST(RequestDefaults, ClearRestoresOnlyWhatItOwns) {
  TNetRequestHeaderInfo r;
  EXPECT_FALSE(r.ContentLengthKnown());
  r.SetAccept("x");
  r.SetUserAgent("y");
  r.SetReferer("kept");
  r.SetBasicAuthentication(true);
  r.SetContentLength(10);
  r.SetPragma("kept");
  r.Clear();
  EXPECT_EQ(r.Accept(), "text/html, */*");
  EXPECT_EQ(r.UserAgent(), "Mozilla/3.0 (compatible; Velmora Net Library)");
  EXPECT_EQ(r.Referer(), "kept");
  EXPECT_EQ(r.Pragma(), "kept");
  EXPECT_FALSE(r.BasicAuthentication());
  EXPECT_EQ(r.ContentLength(), -1);
  EXPECT_TRUE(r.ContentLengthKnown());  // Clear leaves the flag
  EXPECT_EQ(r.ContentType(), "text/html");
}

TEST(RequestRead, RangeAndFields) {
  TNetRequestHeaderInfo r;
  r.HeaderLines().Add("Range: bytes=100-200");
  r.HeaderLines().Add("Referer: http://x/");
  r.ReadFromLines();
  EXPECT_EQ(r.ContentRangeStart(), 100u);
  EXPECT_EQ(r.ContentRangeEnd(), 200u);
  EXPECT_EQ(r.Referer(), "http://x/");
  EXPECT_EQ(r.Accept(), "");  // absent headers read as empty
  r.HeaderLines().SetHeader("Range", "bytes=x-");
  r.ReadFromLines();
  EXPECT_EQ(r.ContentRangeStart(), 0u);
  EXPECT_EQ(r.ContentRangeEnd(), 0u);
}

TEST(ResponseRead, ContentLength) {
  TNetResponseHeaderInfo r;
  struct Case {
    const char* value;
    int32_t length;
  };
  for (const Case& c :
       {Case{"abc", -1}, Case{"0", 0}, Case{" 12 ", 12}, Case{"0x10", -1}, Case{"$10", -1},
        Case{"99999999999", -1}, Case{"-5", -5}, Case{"2147483647", 2147483647}, Case{"", -1}}) {
    Read(r, {std::string("Content-Length: ") + c.value});
    EXPECT_EQ(r.ContentLength(), c.length) << c.value;
    EXPECT_EQ(r.ContentLengthKnown(), c.length >= 0) << c.value;
  }
  Read(r, {});
  EXPECT_EQ(r.ContentLength(), -1);
  EXPECT_FALSE(r.ContentLengthKnown());
  EXPECT_EQ(r.ContentType(), "");  // an absent Content-Type reads as empty
}

TEST(ResponseRead, ExpiresAsSecondsOrDate) {
  ScopedTimeZone tz(SHANGHAI);
  TNetResponseHeaderInfo r;
  const double tolerance = 60.0 / 86400;  // generous: this only checks the arithmetic
  Read(r, {"Expires: 0"});
  EXPECT_NEAR(r.Expires(), Now(), tolerance);
  Read(r, {"Expires: 86400"});
  EXPECT_NEAR(r.Expires(), Now() + 1, tolerance);
  Read(r, {"Expires: -1"});  // read as a date: unreadable, so the local offset alone
  EXPECT_NEAR(r.Expires(), 8.0 / 24, kMillisecond);
  Read(r, {"Expires: Sun, 06 Nov 1994 08:49:37 GMT"});
  EXPECT_NEAR(r.Expires(), EncodeDate(1994, 11, 6) + EncodeTime(16, 49, 37, 0), kMillisecond);
  Read(r, {});
  EXPECT_NEAR(r.Date(), 8.0 / 24, kMillisecond);
  EXPECT_NEAR(r.LastModified(), 8.0 / 24, kMillisecond);
}

TEST(ResponseRead, DatesInEveryForm) {
  ScopedTimeZone tz(UTC_ZONE);
  TNetResponseHeaderInfo r;
  const TDateTime expected = EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0);
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    Read(r, {std::string("Date: ") + text, std::string("Last-Modified: ") + text});
    EXPECT_NEAR(r.Date(), expected, kMillisecond) << text;
    EXPECT_NEAR(r.LastModified(), expected, kMillisecond) << text;
  }
  Read(r, {"Date: Sun, 06 Nov 1994 08:49:37 +0800"});
  EXPECT_NEAR(r.Date(), expected - 8.0 / 24, kMillisecond);
}

TEST(ResponseRead, ChallengesLocationAndRanges) {
  TNetResponseHeaderInfo r;
  Read(r, {"WWW-Authenticate: Digest realm=\"a\"", "Location: /next", "Server: s",
           "www-authenticate: Basic realm=\"b\"", "Proxy-Authenticate: Basic realm=\"p\"",
           "Content-Range: bytes 0-499/1234"});
  EXPECT_EQ(Lines(r.WWWAuthenticate()),
            (std::vector<std::string>{"Digest realm=\"a\"", "Basic realm=\"b\""}));
  EXPECT_EQ(Lines(r.ProxyAuthenticate()), (std::vector<std::string>{"Basic realm=\"p\""}));
  EXPECT_EQ(r.Location(), "/next");
  EXPECT_EQ(r.Server(), "s");
  EXPECT_EQ(r.ContentRangeStart(), 0u);
  EXPECT_EQ(r.ContentRangeEnd(), 499u);

  Read(r, {"Location: /again"});  // lists are rebuilt, not appended to
  EXPECT_EQ(r.WWWAuthenticate().Count(), 0);

  try {
    Read(r, {"Content-Range: bytes x-499/1234"});
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'x' is not a valid integer value");
  }
  EXPECT_THROW(Read(r, {"Content-Range: bytes */1234"}), EConvertError);

  r.Clear();
  EXPECT_EQ(r.Location(), "");
  EXPECT_EQ(r.ContentType(), "text/html");
}

TEST(HeaderCopy, RulesPerKind) {
  TNetResponseHeaderInfo src;
  Read(src, {"Content-Type: a/b", "Content-Length: 7", "Connection: close"});
  src.SetPragma("p");
  TNetResponseHeaderInfo dst;
  src.CopyTo(dst);
  EXPECT_EQ(dst.ContentType(), "a/b");
  EXPECT_EQ(dst.ContentLength(), 7);
  EXPECT_FALSE(dst.ContentLengthKnown());  // the field only
  EXPECT_EQ(dst.HeaderLines().Count(), 3);
  EXPECT_EQ(dst.Connection(), "");
  EXPECT_EQ(dst.Pragma(), "");

  TNetRequestHeaderInfo a, b;
  a.SetReferer("r");
  a.SetUsername("u");
  a.SetBasicAuthentication(true);
  a.SetHost("not copied");
  a.SetContentType("not copied");
  a.CopyTo(b);
  EXPECT_EQ(b.Referer(), "r");
  EXPECT_EQ(b.Username(), "u");
  EXPECT_TRUE(b.BasicAuthentication());
  EXPECT_EQ(b.Host(), "");
  EXPECT_EQ(b.ContentType(), "text/html");
  a.CopyTo(dst);  // a request into a response: the entity path
  EXPECT_EQ(dst.ContentType(), "not copied");

  TNetProxyConnectionInfo p, q;
  p.SetProxyServer("proxy");
  p.SetProxyPort(3128);
  q.SetAuthentication(TNetBasicAuthentication::Create());
  p.CopyTo(q);
  EXPECT_EQ(q.ProxyServer(), "proxy");
  EXPECT_EQ(q.ProxyPort(), 3128);
  EXPECT_NE(q.Authentication(), nullptr);  // fields copied directly

  try {
    src.CopyTo(q);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TNetResponseHeaderInfo to a TNetProxyConnectionInfo");
  }
  EXPECT_THROW(q.CopyTo(a), EConvertError);
}

TEST(ProxyInfo, AuthenticationFollowsTheProxy) {
  TNetProxyConnectionInfo p;
  p.SetProxyServer("Proxy");
  p.SetProxyPort(8080);
  p.SetAuthentication(TNetBasicAuthentication::Create());
  p.SetProxyServer("PROXY");  // same name
  p.SetProxyPort(8080);
  EXPECT_NE(p.Authentication(), nullptr);
  p.SetProxyPort(8081);
  EXPECT_EQ(p.Authentication(), nullptr);
  p.SetAuthentication(TNetBasicAuthentication::Create());
  p.SetProxyServer("other");
  EXPECT_EQ(p.Authentication(), nullptr);

  TNetHeaderList lines;
  p.WriteToLines(lines);
  EXPECT_EQ(lines.Count(), 0);  // nothing due
  p.SetBasicAuthentication(true);
  p.SetProxyUsername("u");
  p.SetProxyPassword("p");
  p.WriteToLines(lines);
  EXPECT_EQ(Lines(lines), (std::vector<std::string>{"Proxy-Authorization: Basic dTpw"}));

  p.Clear();
  EXPECT_EQ(p.ProxyServer(), "");
  EXPECT_EQ(p.ProxyPort(), 0);
  EXPECT_TRUE(p.BasicAuthentication());
  EXPECT_NE(p.Authentication(), nullptr);
}

}  // namespace
