// GigaChat client against a fake service over HTTPS on 127.0.0.1 with a test certificate.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "core/llm/engine.h"
#include "core/llm/gigachat_client.h"
#include "llm_test_support.h"
#include "text/regex.h"
#include "text/utf.h"

using namespace nimbrel;
using nlohmann::json;
using llm_test::FakeGigaChat;
using llm_test::now_s;

namespace {

// The same value feeds the fake service's configuration, the expected Authorization header and the
// searches through messages and logs. It is 40 characters long, so the substr calls at 20 below
// split it into two equal halves.
const std::string KEY = "c2VjcmV0LWNsaWVudDpzZWNyZXQta2V5LTQyNDI=";

// Runs gigachat::extract against a fresh fake service for each test and looks at both ends: the
// requests the fake recorded, and the result, error text or token cache on the client side. The
// token cache belongs to the process and not to this object, so it is emptied before and after
// each test; otherwise a token left by one test would let the next skip OAuth and upset its
// request counts.
class GigaChatClient : public ::testing::Test {
protected:
    void SetUp() override {
        gigachat::reset_token_cache();
        fake.configure(env, KEY);
    }
    void TearDown() override { gigachat::reset_token_cache(); }

    // Returns the text of the GigaChatError that extract throws, or "" when it succeeds, so a test
    // expecting a message also fails if no error comes. An exception of another type is not caught
    // here and fails the test by itself.
    std::string failure(const std::optional<std::string>& model = std::nullopt) {
        try {
            gigachat::extract(U"Истец Иванов Иван Иванович", model);
        } catch (const GigaChatError& e) {
            return e.what();
        }
        return "";
    }

    llm_test::EnvGuard env;
    FakeGigaChat fake;
};

}  // namespace

TEST_F(GigaChatClient, TokenThenChatWithTheDocumentedWireFormat) {
    // The variable holds a whole pasted assignment: name, equals sign, quotes, a line break after
    // 20 characters and another at the end. The Authorization check below expects plain KEY, so
    // the client has to strip all of that before use.
    env.set("GIGACHAT_CREDENTIALS", "GIGACHAT_CREDENTIALS = \"" + KEY.substr(0, 20) + "\n" + KEY.substr(20) + "\"\n");
    fake.chat_reply = [] {
        return FakeGigaChat::chat_answer(
            R"({"entities": [{"text": "Иванов Иван Иванович", "type": "person", "role": "истец", "confidence": 0.95}]})");
    };
    const EngineResult r = gigachat::extract(U"Истец Иванов Иван Иванович", std::nullopt);
    ASSERT_EQ(r.entities.size(), 1u);
    EXPECT_EQ(r.entities[0].text, U"Иванов Иван Иванович");
    EXPECT_EQ(r.usage.dump(), R"({"prompt_tokens":120,"completion_tokens":30,"total_tokens":150})");

    ASSERT_EQ(fake.oauth_requests.size(), 1u);
    const auto& oauth = fake.oauth_requests[0];
    EXPECT_EQ(oauth.get_header_value("Authorization"), "Basic " + KEY);
    EXPECT_EQ(oauth.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(oauth.get_header_value("Accept"), "application/json");
    EXPECT_EQ(oauth.body, "scope=GIGACHAT_API_PERS");
    // Accepts a lowercase version 4 UUID: the third group must start with 4 and the fourth with 8,
    // 9, a or b. fullmatch refuses extra characters at either end.
    const Regex uuid4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    EXPECT_TRUE(uuid4.fullmatch(utf8_to_u32(oauth.get_header_value("RqUID")))) << oauth.get_header_value("RqUID");

    ASSERT_EQ(fake.chat_requests.size(), 1u);
    const auto& chat = fake.chat_requests[0];
    EXPECT_EQ(chat.get_header_value("Authorization"), "Bearer tok-1");
    EXPECT_EQ(chat.get_header_value("Content-Type"), "application/json");
    // ordered_json keeps the members in the order they were sent, which the key list below
    // compares. Plain json would sort them by name and hide a change of order.
    const auto body = nlohmann::ordered_json::parse(chat.body);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "n"}));
    EXPECT_EQ(body["model"], "GigaChat-2-Pro");
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], std::string(SYSTEM_PROMPT));
    EXPECT_EQ(body["messages"][1]["role"], "user");
    EXPECT_EQ(body["messages"][1]["content"], "Истец Иванов Иван Иванович");
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.1);
    EXPECT_EQ(body["n"], 1);

    // The model: argument, else GIGACHAT_MODEL, else the default; scope from the environment.
    env.set("GIGACHAT_MODEL", "GigaChat-2-Max");
    gigachat::extract(U"x", std::nullopt);
    gigachat::extract(U"x", "GigaChat-2");
    // An empty model name counts as absent, so this request falls back to GIGACHAT_MODEL just as
    // the nullopt one does.
    gigachat::extract(U"x", "");
    EXPECT_EQ(json::parse(fake.chat_requests[1].body)["model"], "GigaChat-2-Max");
    EXPECT_EQ(json::parse(fake.chat_requests[2].body)["model"], "GigaChat-2");
    EXPECT_EQ(json::parse(fake.chat_requests[3].body)["model"], "GigaChat-2-Max");
    EXPECT_EQ(fake.oauth_requests.size(), 1u);  // one token served all four
}

TEST_F(GigaChatClient, TokenReusedUntilThirtySecondsBeforeExpiry) {
    double expires = 0;
    // With 31 seconds to live and a margin of 30, the token stays usable for about one second. The
    // second extract has to check it within that second, or it would ask for a new one.
    fake.oauth_reply = [&] { return fake.token_reply(expires = now_s() + 31); };
    gigachat::extract(U"x", std::nullopt);
    gigachat::extract(U"x", std::nullopt);
    EXPECT_EQ(fake.oauth_requests.size(), 1u);
    EXPECT_EQ(fake.chat_requests[1].get_header_value("Authorization"), "Bearer tok-1");

    gigachat::reset_token_cache();
    // At 30 seconds the token is already inside the margin when it is next checked, so it serves
    // just the call that fetched it. The two calls add two requests to the earlier one, making 3,
    // and the fourth chat carries tok-3.
    fake.oauth_reply = [&] { return fake.token_reply(now_s() + 30); };
    gigachat::extract(U"x", std::nullopt);
    gigachat::extract(U"x", std::nullopt);
    EXPECT_EQ(fake.oauth_requests.size(), 3u);
    EXPECT_EQ(fake.chat_requests[3].get_header_value("Authorization"), "Bearer tok-3");

    // RqUID is new for every token request.
    EXPECT_NE(fake.oauth_requests[1].get_header_value("RqUID"), fake.oauth_requests[2].get_header_value("RqUID"));
}

TEST_F(GigaChatClient, ExpiryInMillisecondsOrAssumed) {
    // One token answer and the expiry the cache should hold after it. The absolute field is read
    // when want_offset is negative.
    struct Case {
        std::string expires_member;  // raw JSON after "expires_at": or "" for none
        double want_offset;          // expected expiry minus now, or <0 for an absolute value
        double absolute = 0;
    };
    // Rounded down to a whole second so that multiplying by 1000 and casting loses nothing, and
    // the cached expiry can be compared exactly.
    const double in_an_hour = std::floor(now_s()) + 3600;
    // Just the millisecond value is taken as an expiry. The value in seconds lies 3600 seconds
    // ahead, yet the cache must show 1700 seconds from now, the same assumed lifetime as for a
    // missing, zero or non-numeric member.
    const std::vector<Case> cases = {
        {std::to_string(static_cast<long long>(in_an_hour * 1000)), -1, in_an_hour},
        {std::to_string(static_cast<long long>(in_an_hour)), 1700},  // ten digits: seconds
        {"", 1700},
        {"0", 1700},
        {"\"soon\"", 1700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires_member);
        gigachat::reset_token_cache();
        fake.oauth_reply = [&] {
            // The object is left open here and closed in the return, so the member can be absent
            // or of a wrong type. For "0" the body becomes {"access_token": "t", "expires_at": 0}.
            std::string body = R"({"access_token": "t")";
            if (!c.expires_member.empty()) body += R"(, "expires_at": )" + c.expires_member;
            return FakeGigaChat::Reply{200, body + "}"};
        };
        // This reading and the now_s() call after extract bracket the moment when the client took
        // its own time. An assumed expiry must therefore lie between the two plus 1700, with no
        // tolerance needed for a slow run.
        const double before = now_s();
        gigachat::extract(U"x", std::nullopt);
        const auto state = gigachat::token_cache_state();
        ASSERT_EQ(state.token, "t");
        if (c.want_offset < 0) {
            EXPECT_DOUBLE_EQ(state.expires_at, c.absolute);
        } else {
            EXPECT_GE(state.expires_at, before + c.want_offset);
            EXPECT_LE(state.expires_at, now_s() + c.want_offset);
        }
    }
}

TEST_F(GigaChatClient, OAuthFailuresExplainThemselvesWithoutTheKey) {
    // The refusal quotes the start of the service's body, with the echoed key masked.
    fake.oauth_reply = [] {
        // The echoed key stands well inside the first 300 characters, so its absence from the
        // message shows masking and not just the cut. The 400-character pad makes the body long
        // enough for the size check to notice a missing cut.
        return FakeGigaChat::Reply{401, R"({"code": 6, "message": "credentials doesn't match db data", "echo": ")" + KEY +
                                            "\", \"pad\": \"" + std::string(400, 'z') + "\"}"};
    };
    std::string msg = failure();
    EXPECT_EQ(msg.rfind("GigaChat OAuth failed: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(R"( — {"code": 6, "message": "credentials doesn't match db data")"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(KEY), std::string::npos);
    EXPECT_LT(msg.size(), 400u);  // 300 characters of the body at most
    // A refused token request must leave the cache empty and stop before the chat endpoint is
    // called.
    EXPECT_FALSE(gigachat::token_cache_state().token);
    EXPECT_TRUE(fake.chat_requests.empty());

    // Status 200 with a body that is not JSON is still an OAuth failure, and the body is quoted in
    // the same way as for a refusal.
    fake.oauth_reply = [] { return FakeGigaChat::Reply{200, "<html>gateway</html>"}; };
    msg = failure();
    EXPECT_EQ(msg.rfind("GigaChat OAuth failed: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(" — <html>gateway</html>"), std::string::npos) << msg;

    // Valid JSON without a usable token: the member is missing, is empty, or the top level is an
    // array. All three must give the same message, so the array may not surface as a JSON type
    // error.
    for (const char* body : {R"({"expires_at": 1})", R"({"access_token": ""})", R"(["tok"])"}) {
        fake.oauth_reply = [body] { return FakeGigaChat::Reply{200, body}; };
        EXPECT_EQ(failure(), "GigaChat OAuth response has no access_token") << body;
    }

    env.set("GIGACHAT_CREDENTIALS", "");
    EXPECT_EQ(failure(), "GIGACHAT_CREDENTIALS is not set");
    env.unset("GIGACHAT_CREDENTIALS");
    EXPECT_EQ(failure(), "GIGACHAT_CREDENTIALS is not set");
}

TEST_F(GigaChatClient, UntrustedCertificateIsRefusedBeforeAnythingIsSent) {
    env.unset("GIGACHAT_CA_BUNDLE");  // the system store does not know the test certificate
    const std::string msg = failure();
    EXPECT_EQ(msg.rfind("GigaChat OAuth failed: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("certificate"), std::string::npos) << msg;
    // The TLS handshake fails before an HTTP request is written, so the header with the key does
    // not reach the server.
    EXPECT_TRUE(fake.oauth_requests.empty());

    // The chat endpoint is verified as well.
    env.set("GIGACHAT_CA_BUNDLE", llm_test::localhost_certificate().cert.string());
    // This call succeeds and caches a token. The failing call after it therefore skips OAuth and
    // gets as far as the chat endpoint, which is why the prefix changes and the chat count stays
    // at 1.
    gigachat::extract(U"x", std::nullopt);
    env.unset("GIGACHAT_CA_BUNDLE");
    const std::string chat = failure();
    EXPECT_EQ(chat.rfind("GigaChat completion failed: ", 0), 0u) << chat;
    EXPECT_EQ(fake.chat_requests.size(), 1u);
}

TEST_F(GigaChatClient, CompletionFailuresAndEmptyContent) {
    struct Case {
        FakeGigaChat::Reply reply;
        std::string want;  // exact message, or a prefix ending in ": "
    };
    // A message without a content member is a malformed answer, while content that is null, empty
    // or just whitespace has its own error naming finish_reason. That reason is quoted when it is
    // a string and shown as None when it is missing or null.
    const std::vector<Case> cases = {
        {{500, R"({"message": "internal"})"}, "GigaChat completion failed: HTTP 500"},
        {{200, "not json"}, "GigaChat completion failed: "},
        {{200, R"({"choices": []})"}, "GigaChat completion failed: "},
        {{200, R"({"usage": {}})"}, "GigaChat completion failed: "},
        {{200, R"({"choices": [{"finish_reason": "stop"}]})"}, "GigaChat completion failed: "},
        {{200, R"({"choices": [{"message": {"role": "assistant"}}]})"}, "GigaChat completion failed: "},
        {{200, R"({"choices": [{"message": {"content": ""}, "finish_reason": "length"}]})"},
         "GigaChat returned empty content (finish_reason='length')"},
        {{200, R"({"choices": [{"message": {"content": "  \n "}}]})"},
         "GigaChat returned empty content (finish_reason=None)"},
        {{200, R"({"choices": [{"message": {"content": null}, "finish_reason": null}]})"},
         "GigaChat returned empty content (finish_reason=None)"},
        {{200, R"({"choices": [{"message": {"content": "[]"}}]})"}, "GigaChat JSON has no 'entities' list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        fake.chat_reply = [&] { return c.reply; };
        const std::string msg = failure();
        // The size test comes first because size() - 2 would wrap around for a shorter string. For
        // a prefix, the message must also be longer than the prefix, so that some cause is given.
        if (c.want.size() >= 2 && c.want.compare(c.want.size() - 2, 2, ": ") == 0) {
            EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg;
            EXPECT_GT(msg.size(), c.want.size()) << msg;
        } else {
            EXPECT_EQ(msg, c.want);
        }
    }
    // A refused chat leaves the token in place.
    EXPECT_EQ(fake.oauth_requests.size(), 1u);
    EXPECT_EQ(gigachat::token_cache_state().token, "tok-1");
}

TEST_F(GigaChatClient, MissingOrNullUsageCountsZero) {
    for (const std::string usage : {std::string(R"("usage": null)"), std::string(),
                                    std::string(R"("usage": {"prompt_tokens": null, "completion_tokens": null, "total_tokens": null})"),
                                    std::string(R"("usage": {"prompt_tokens": 7.0, "completion_tokens": "3"})")}) {
        SCOPED_TRACE(usage);
        fake.chat_reply = [&] { return FakeGigaChat::chat_answer(R"({"entities": []})", usage); };
        const EngineResult r = gigachat::extract(U"x", std::nullopt);
        // Matches the last case alone: 7.0 becomes 7, the string "3" becomes 3, and the missing
        // total counts as 0 and is not computed as 10.
        const bool partial = usage.find("7.0") != std::string::npos;
        EXPECT_EQ(r.usage.dump(), partial ? R"({"prompt_tokens":7,"completion_tokens":3,"total_tokens":0})"
                                          : R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})");
    }
}

TEST_F(GigaChatClient, KeyNeverReachesLogsOrMessages) {
    llm_test::LogCapture log;
    std::vector<std::string> messages;
    // Catches std::exception and not just GigaChatError, so the text of other error types is
    // searched for the key too.
    auto run = [&] {
        try {
            engine::extract_entities(U"Истец Иванов", "cloud", std::nullopt);
        } catch (const std::exception& e) {
            messages.push_back(e.what());
        }
    };
    // A truncated answer (logs a repair warning), refusals that echo what they got, a dead endpoint.
    fake.chat_reply = [] { return FakeGigaChat::chat_answer(R"({"entities": [{"text": "Иванов", "type": "person"}, {"te)"); };
    // The answer breaks off inside the second entity. The first is recovered with a warning, so
    // this run adds no message, but it does leave a token in the cache.
    run();
    fake.oauth_reply = [] { return FakeGigaChat::Reply{401, "bad key " + KEY}; };
    // Without this the cached token would be reused and the refusal never requested. The later
    // runs need no reset, since a failed OAuth call stores no token.
    gigachat::reset_token_cache();
    run();
    fake.oauth_reply = [] { return FakeGigaChat::Reply{200, "Authorization: Basic " + KEY}; };
    run();
    env.unset("GIGACHAT_CA_BUNDLE");
    run();
    env.set("GIGACHAT_OAUTH_URL", "https://127.0.0.1:" + std::to_string(llm_test::unused_port()) + "/api/v2/oauth");
    run();

    const std::string logged = log.text();
    EXPECT_NE(logged.find("Ответ GigaChat обрезан/повреждён, восстановлено 1 сущностей"), std::string::npos) << logged;
    // Five runs, of which the first succeeds, leave four messages.
    ASSERT_EQ(messages.size(), 4u);
    for (const auto& m : messages) {
        EXPECT_EQ(m.rfind("GigaChat OAuth failed: ", 0), 0u) << m;
        EXPECT_EQ(m.find(KEY), std::string::npos) << m;
    }
    EXPECT_EQ(logged.find(KEY), std::string::npos) << logged;
    // Half a key would pass the search for the whole one, so its first 16 characters are looked
    // for separately.
    EXPECT_EQ(logged.find(KEY.substr(0, 16)), std::string::npos);
}
