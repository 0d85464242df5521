// The outbound client against a local stand-in server: kept-alive
// connections, no silent repeat of a request on a dead reused connection,
// answer limits, deadlines and cancellation, redirects, and the dial guard.
#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/fake_server.h"

namespace ravenly::http {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;
using test::FakeServer;

// Drives Client against a FakeServer whose handler chooses, request by request, a proper answer or
// a fault: a closed connection, a stall, raw bytes or a body without end. Each test then looks at
// both sides, at what send() returned or threw and at the requests and connections the server
// counted, since a repeated or forbidden request shows up only there. Tests that expect a stall or
// an endless body set a time limit, so that a broken client fails instead of hanging. The last two
// tests need no server and check the address filter and the encoders directly.
ClientRequest post(const std::string& url, std::string body) {
  return ClientRequest{.method = "POST",
                       .url = url,
                       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                       .body = std::move(body)};
}

TEST(ClientTest, KeepsTheConnectionAliveAcrossCalls) {
  FakeServer server;
  server.setHandler([](const FakeRequest& req) { return FakeReply::json(200, R"({"ok":true})"); });
  Client client;
  for (int i = 0; i < 5; ++i) {
    ClientResponse res =
        client.send(Context(), post(server.url() + "/x", "n=" + std::to_string(i)));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"ok":true})");
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(res.httpVersion, "1.1");
  }
  // Five calls over one connection; a client that reconnected each time would show 5 on both
  // sides.
  EXPECT_EQ(server.connectionsAccepted(), 1);
  EXPECT_EQ(client.connectionsOpened(), 1u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4].body, "n=4");
  EXPECT_EQ(requests[4].method, "POST");
  // A client that sends Expect: 100-continue holds its body back until the server reacts or a wait
  // runs out, which would delay each call.
  EXPECT_EQ(requests[4].header("Expect"), "");
}

// The server takes the second request on the kept-alive connection and
// drops the connection without answering: exactly what libcurl would
// otherwise answer by sending the request again on a fresh connection.
TEST(ClientTest, NeverRepeatsARequestWhoseReusedConnectionDied) {
  FakeServer server;
  // The body picks the behaviour, so the same client and URL first get a normal answer, then a
  // dropped connection, then a normal answer again.
  server.setHandler([](const FakeRequest& req) {
    if (req.body == "second") return FakeReply{.action = FakeReply::Action::Close};
    return FakeReply{};
  });
  Client client;
  // This call opens the connection that the next one reuses. Without it the second request would
  // travel on a fresh connection and the case under test would not arise.
  EXPECT_EQ(client.send(Context(), post(server.url() + "/sms", "first")).status, 200);
  EXPECT_THROW(client.send(Context(), post(server.url() + "/sms", "second")), TransportError);
  auto requests = server.requests();
  // A silent repeat would make this 3. On a path that sends messages, that could mean the same
  // message going out twice.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, "second");
  // The client stays usable afterwards.
  EXPECT_EQ(client.send(Context(), post(server.url() + "/sms", "third")).status, 200);
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST(ClientTest, ReadsAnswersOnlyUpToTheLimit) {
  FakeServer server;
  server.setHandler([](const FakeRequest& req) {
    if (req.path() == "/endless") return FakeReply{.action = FakeReply::Action::EndlessBody};
    return FakeReply{.status = 410, .body = std::string(100000, 'b')};
  });
  Client client;
  // The server offers 100000 bytes and the client keeps the first 4096. Reaching the limit is not
  // an error: status and body are returned, with truncated set.
  ClientRequest big{.url = server.url() + "/big", .maxBodyBytes = 4096};
  ClientResponse res = client.send(Context(), big);
  EXPECT_EQ(res.status, 410);
  EXPECT_TRUE(res.truncated);
  EXPECT_EQ(res.body, std::string(4096, 'b'));

  ClientRequest endless{.url = server.url() + "/endless", .maxBodyBytes = 8192};
  // The ten seconds are only a safety net. The client has to stop by itself at 8192 bytes, as this
  // body does not end.
  res = client.send(Context().withTimeout(10s), endless);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.truncated);
  EXPECT_EQ(res.body.size(), 8192u);
}

TEST(ClientTest, GarbageAndSilenceAreTransportErrors) {
  FakeServer server;
  server.setHandler([](const FakeRequest& req) {
    if (req.path() == "/garbage") {
      return FakeReply{.action = FakeReply::Action::Raw, .body = "\x01\x02 not http\r\n\r\n"};
    }
    return FakeReply{.action = FakeReply::Action::Stall};
  });
  // The short limit is there for the stalled path; garbage fails as soon as it is read.
  Client client(ClientOptions{.timeout = 300ms});
  EXPECT_THROW(client.send(Context(), ClientRequest{.url = server.url() + "/garbage"}),
               TransportError);
  // The client's own limit, then a shorter limit of the caller's context.
  EXPECT_THROW(client.send(Context(), ClientRequest{.url = server.url() + "/slow"}),
               TransportError);
  // With 60 seconds of its own, this client can only be stopped this early by the 200 ms of the
  // context, so the shorter of the two limits has to win.
  Client patient(ClientOptions{.timeout = 60s});
  EXPECT_THROW(patient.send(Context().withTimeout(200ms), post(server.url() + "/slow", "x")),
               TransportError);
}

// An answer that began (its status line came) and then broke off is told
// apart from a call that got no answer at all: by then the server has acted
// on the request, and the caller must not act as if it had not.
TEST(ClientTest, TellsAnInterruptedAnswerFromNoAnswer) {
  FakeServer server;
  server.setHandler([](const FakeRequest& req) {
    auto raw = [](std::string bytes) {
      return FakeReply{.action = FakeReply::Action::Raw, .body = std::move(bytes)};
    };
    // The header promises 100 bytes and only 6 follow, so the answer breaks off in the middle of
    // its body.
    if (req.path() == "/cut-body") {
      return raw(
          "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
          "Content-Length: 100\r\n\r\n{\"id\":");
    }
    if (req.path() == "/cut-headers") return raw("HTTP/1.1 201 Created\r\nContent-Ty");
    // A 1xx status is interim and the real answer is still to come, so this counts as no answer
    // although a status line arrived.
    if (req.path() == "/continue-only") return raw("HTTP/1.1 100 Continue\r\n\r\n");
    if (req.path() == "/garbage") return raw("\x01\x02 not http\r\n\r\n");
    return FakeReply{.action = FakeReply::Action::Close};
  });
  struct Case {
    std::string path;
    bool begun;
  };
  for (const Case& c :
       {Case{"/cut-body", true}, Case{"/cut-headers", true}, Case{"/continue-only", false},
        Case{"/garbage", false}, Case{"/closed", false}}) {
    SCOPED_TRACE(c.path);
    // A new client for each case starts on a fresh connection, so no case inherits a broken one
    // from the case before.
    Client client(ClientOptions{.timeout = 10s});
    try {
      client.send(Context(), post(server.url() + c.path, "x"));
      ADD_FAILURE() << "an answer came";
    } catch (const InterruptedAnswer& e) {
      EXPECT_TRUE(c.begun) << e.what();
      // The status is known even when the headers were cut short, because its line had arrived
      // whole.
      EXPECT_EQ(e.status, 201);
    } catch (const TransportError& e) {
      EXPECT_FALSE(c.begun) << e.what();
    }
  }
}

TEST(ClientTest, CancellingTheContextEndsACallAtOnce) {
  FakeServer server;
  // Lets the canceller wait until the request has reached the server, so the cancel hits a call in
  // flight and not one that has yet to start. A promise can be fulfilled only once, which fits the
  // single request expected here.
  std::promise<void> arrived;
  server.setHandler([&](const FakeRequest&) {
    arrived.set_value();
    return FakeReply{.action = FakeReply::Action::Stall};
  });
  // Far longer than the test should take, so the client's own timeout cannot be what ends the
  // call.
  Client client(ClientOptions{.timeout = 600s});
  Context ctx = Context().withCancel();
  std::thread canceller([&] {
    arrived.get_future().wait();
    ctx.cancel();
  });
  try {
    client.send(ctx, post(server.url() + "/call", "x"));
    ADD_FAILURE() << "a cancelled call returned an answer";
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "context canceled");
  }
  canceller.join();
  // A cancelled context stays cancelled: the next call fails before anything is sent, and the
  // server's count stays at 1.
  EXPECT_THROW(client.send(ctx, post(server.url() + "/call", "x")), TransportError);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST(ClientTest, RedirectsAreAnswersUnlessFollowing) {
  FakeServer server;
  server.setHandler([&](const FakeRequest& req) {
    if (req.path() == "/moved") {
      return FakeReply{.status = 302, .headers = {{"Location", "/there"}}};
    }
    return FakeReply{.status = 200, .body = "there"};
  });
  // By default a redirect is handed back as the answer, so the caller sees the 302 and its
  // Location and decides what to do.
  Client strict;
  ClientResponse res = strict.send(Context(), ClientRequest{.url = server.url() + "/moved"});
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("Location"), "/there");
  Client following(ClientOptions{.followRedirects = true});
  // Location is only a path here, so the client has to resolve it against the URL it asked for.
  res = following.send(Context(), ClientRequest{.url = server.url() + "/moved"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "there");
}

TEST(ClientTest, BasicAuthenticationAndMethods) {
  FakeServer server;
  Client client;
  ClientRequest req = post(server.url() + "/a", "k=v");
  // The request has a body, yet the method must go out as PUT and not fall back to POST.
  req.method = "PUT";
  req.basicAuth = std::make_pair("AC123", "secret");
  client.send(Context(), req);
  client.send(Context(), ClientRequest{.method = "DELETE", .url = server.url() + "/b"});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  // Basic authentication is the Base64 of the user name, a colon and the password.
  EXPECT_EQ(requests[0].header("Authorization"), "Basic QUMxMjM6c2VjcmV0");
  EXPECT_EQ(requests[1].method, "DELETE");
}

TEST(ClientTest, DialGuardRefusesTheCheckedAddress) {
  FakeServer server;
  Client guarded(ClientOptions{.dialGuard = isPublicAddress});
  EXPECT_THROW(guarded.send(Context(), ClientRequest{.url = server.url() + "/"}), TransportError);
  // Zero connections show that the guard acts before the dial; a check made after connecting would
  // have reached the server already.
  EXPECT_EQ(server.connectionsAccepted(), 0);
}

TEST(ClientTest, PublicAddresses) {
  struct Case {
    const char* address;
    bool isPublic;
  };
  // Loopback, private, link-local, shared carrier and unspecified addresses all count as not
  // public. An IPv4 address mapped into IPv6 is judged by the IPv4 address inside it, so the
  // mapped loopback is refused and the mapped public one passes.
  for (const Case& c :
       {Case{"8.8.8.8", true}, Case{"127.0.0.1", false}, Case{"10.1.2.3", false},
        Case{"172.20.0.1", false}, Case{"192.168.1.1", false}, Case{"169.254.169.254", false},
        Case{"100.64.0.1", false}, Case{"0.0.0.0", false}, Case{"2001:4860:4860::8888", true},
        Case{"::1", false}, Case{"fe80::1", false}, Case{"fd00::1", false},
        Case{"::ffff:127.0.0.1", false}, Case{"::ffff:8.8.4.4", true}}) {
    // Large enough and suitably aligned for either family, which is what makes the casts below
    // possible.
    sockaddr_storage storage{};
    socklen_t length;
    // IPv6 text has at least one colon and dotted IPv4 has none, so this is enough to pick the
    // family.
    if (std::string(c.address).find(':') == std::string::npos) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      // inet_pton returns 1 only for well-formed text, so a typo in the table stops the test
      // instead of checking a zero address.
      ASSERT_EQ(inet_pton(AF_INET, c.address, &v4->sin_addr), 1);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1);
      length = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(isPublicAddress(reinterpret_cast<sockaddr*>(&storage), length), c.isPublic)
        << c.address;
  }
}

TEST(ClientTest, FormAndPathEncoding) {
  // In a form a space becomes +, so a real + has to be sent as %2B or the phone number would
  // arrive with a space in front.
  EXPECT_EQ(formEncode({{"Body", "a b&c=d"}, {"To", "+79991234567"}}),
            "Body=a+b%26c%3Dd&To=%2B79991234567");
  // In a path + is an ordinary character, so the space becomes %20. The slashes are escaped too,
  // which keeps the value a single segment that cannot climb to another path.
  EXPECT_EQ(escapePathSegment("AC12/../x y"), "AC12%2F..%2Fx%20y");
}

}  // namespace
}  // namespace ravenly::http
