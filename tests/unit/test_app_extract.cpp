/*
 * Runs the extraction, progress and manual-entity routes over HTTP against an in-process server,
 * and then looks into the server's session store to confirm what was kept. A global environment
 * makes the model engines unreachable first, so a request for "cloud" or "local" takes the
 * fallback path in a repeatable way. Some tests replace the first processing stage with a stub to
 * control its timing or make it throw. Manual entities need the session id of an earlier
 * extraction, so those tests post a text first. The rest cover the temp folder, the desktop
 * request checks and damaged demo data.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "app_test_util.h"
#include "core/demo_sample.h"
#include "text/utf.h"

using namespace nimbrel;
using namespace nimbrel::testing;
using nlohmann::ordered_json;

namespace {

std::string demo_text() { return u32_to_utf8(demo_sample(test_config().data_dir).text); }

// The cloud engine must fail here whatever the machine's environment holds: no key, and
// every model endpoint on a closed local port.
class OfflineModels : public ::testing::Environment {
public:
    // GoogleTest calls this before the first test body, so the variables are in place before any
    // TestServer is built. The final argument 1 overwrites values already set on the machine;
    // without it a developer's own settings would win.
    void SetUp() override {
        unsetenv("GIGACHAT_CREDENTIALS");
        setenv("GIGACHAT_OAUTH_URL", "https://127.0.0.1:9/api/v2/oauth", 1);
        setenv("GIGACHAT_API_URL", "https://127.0.0.1:9/api/v1/chat/completions", 1);
        setenv("OLLAMA_URL", "http://127.0.0.1:9", 1);
    }
};
// The variable exists so that its initializer registers the environment during static
// initialization, before the tests run. GoogleTest takes ownership of the object, so it must not
// be deleted here.
const auto* const offline_models = ::testing::AddGlobalTestEnvironment(new OfflineModels);

}  // namespace

TEST(ExtractRoute, DemoTextFallsBackToCannedFindings) {
    TestServer srv;
    // Extra blank lines around the demo text still count as the demo document.
    auto r = srv.post_json("/api/extract", {{"text", "\n\n" + demo_text() + "\n  "}, {"engine", "cloud"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const auto body = parse_body(r->body);
    // Status 200 alone proves little, because a processing failure also arrives with 200 and a
    // "detail" body. The presence of "html" tells the two apart.
    ASSERT_TRUE(body.contains("html")) << r->body;
    const auto& ents = body["entities"];
    std::vector<std::string> persons;
    for (const auto& [id, e] : ents.items())
        if (e["type"] == "person") persons.push_back(e["text"]);
    for (const char* name : {"Иванов Иван Иванович", "Петрова Анна Сергеевна", "Смирнова Дмитрия Олеговича"})
        EXPECT_NE(std::find(persons.begin(), persons.end(), name), persons.end()) << name;
    EXPECT_TRUE(body["judge"].is_null());
    const std::string html = body["html"];
    EXPECT_NE(html.find("<span class=\"ent\" data-id=\"e1\" data-type=\"person\">Иванов Иван Иванович</span>"),
              std::string::npos);
    const auto session = srv.app->stores.session(body["session_id"]);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->used_fallback);
    EXPECT_FALSE(session->fallback_reason.empty());
    // The request names no model, so the session records the default, and it does so even though
    // the call to that model failed.
    EXPECT_EQ(session->model, std::optional<std::string>("GigaChat-2-Pro"));
    EXPECT_EQ(session->input_kind, "text");
    // Each entity sent to the client needs a record in the session, since later steps look
    // entities up by id.
    EXPECT_EQ(session->entity_lookup.size(), ents.size());
    // front-end record shape and the confidence in percent
    const auto& e1 = ents["e1"];
    EXPECT_EQ(e1["idTag"], "[PERSON_001]");
    EXPECT_EQ(e1["text"], "Иванов Иван Иванович");
    // the rules found the same name; the canned finding overlapping it corroborates it
    EXPECT_EQ(e1["corroborated"], true);
    for (const char* k : {"type", "role", "text", "confidence", "idTag", "occurrences", "corroborated", "modelChecked",
                          "boundsChanged"})
        EXPECT_TRUE(e1.contains(k)) << k;
}

TEST(ExtractRoute, OtherTextFailingCloudKeepsOnlyStageOne) {
    TestServer srv;
    // An empty model name is accepted and means the default, unlike an unknown name, which is
    // answered with 400.
    auto r = srv.post_json("/api/extract", {{"text", "Иванов Иван Иванович пришёл."}, {"engine", "cloud"}, {"model", ""}});
    ASSERT_TRUE(r);
    const auto body = parse_body(r->body);
    ASSERT_TRUE(body.contains("session_id")) << r->body;
    const auto session = srv.app->stores.session(body["session_id"]);
    EXPECT_TRUE(session->used_fallback);
    EXPECT_EQ(session->model, std::optional<std::string>("GigaChat-2-Pro"));
    // This role belongs to the canned demo findings. Seeing it here would mean that they leaked
    // into an unrelated document.
    for (const auto& [id, e] : body["entities"].items()) EXPECT_NE(e["role"], "Истец");
}

TEST(ExtractRoute, ValidationAnswers) {
    TestServer srv;
    // Two kinds of refusal are told apart. A well-formed request with an unusable value gets 400
    // and a message string, while a body that is not JSON, not an object, not valid UTF-8, or has
    // a missing or wrongly typed field gets 422 and a non-empty array. Text made of whitespace
    // counts as empty and falls in the first group.
    struct Case {
        std::string body;
        int status;
        std::string detail;  // exact text for 400s
    } cases[] = {
        {R"({"text":"x","engine":"foo"})", 400, "Неизвестный способ обработки: foo"},
        {R"({"text":"x","engine":"cloud","model":"GPT-4"})", 400, "Неизвестная модель GigaChat: GPT-4"},
        {R"({"text":"  \n\t ","engine":"none"})", 400, "Пустой текст документа"},
        {R"({"text":""})", 400, "Пустой текст документа"},
        {"not json", 422, ""},
        {R"(["text"])", 422, ""},
        {R"({"engine":"none"})", 422, ""},
        {R"({"text":5})", 422, ""},
        {R"({"text":"x","model":7})", 422, ""},
        {"{\"text\":\"\xff\xfe\"}", 422, ""},
        {"", 422, ""},
    };
    for (const auto& c : cases) {
        auto r = srv.post_raw("/api/extract", c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, c.status) << c.body;
        const auto j = ordered_json::parse(r->body);
        // The detail column is compared just for 400; for 422 the shape of the answer is checked
        // and the column stays empty.
        if (c.status == 400) EXPECT_EQ(j["detail"], c.detail);
        else EXPECT_TRUE(j["detail"].is_array() && !j["detail"].empty()) << r->body;
    }
}

TEST(ExtractRoute, SlowWorkStreamsLeadingSpaces) {
    auto cfg = test_config();
    // A ping every 50 ms against 400 ms of work leaves room for about seven or eight spaces. The
    // test asks for three, so a slow or busy machine does not break it.
    cfg.keepalive_ping = std::chrono::milliseconds(50);
    TestServer srv(cfg, [](App& app) {
        // Replacing the first stage makes the delay independent of text length and of how fast the
        // rules run.
        app.stage_one = [](std::u32string_view) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            return std::vector<RawFinding>{};
        };
    });
    auto r = srv.post_json("/api/extract", {{"text", "Текст"}, {"engine", "none"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_GE(r->body.size(), 3u);
    // Whitespace before a JSON value is legal, so the pings keep the connection busy without
    // spoiling the body for a parser.
    EXPECT_EQ(r->body.substr(0, 3), "   ");
    EXPECT_TRUE(parse_body(r->body).contains("session_id"));
    EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
}

TEST(ExtractRoute, FastWorkHasNoSpacesAndFailureIsABody) {
    TestServer srv(test_config(), [](App& app) {
        // The stub throws at once, before a ping is due, so the body has to start directly with
        // the brace.
        app.stage_one = [](std::u32string_view) -> std::vector<RawFinding> { throw std::runtime_error("сбой правил"); };
    });
    auto r = srv.post_json("/api/extract", {{"text", "Текст"}, {"engine", "none"}, {"job_id", "j1"}});
    ASSERT_TRUE(r);
    // The error travels in the body under status 200, so a client has to look for "detail" and
    // cannot rely on the status code.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.front(), '{');
    EXPECT_EQ(parse_body(r->body)["detail"], "Внутренняя ошибка обработки: сбой правил");
}

TEST(ExtractRoute, LargeTextIsProcessed) {
    TestServer srv;
    // The size is counted in UTF-8 bytes. Whole paragraphs are appended until it reaches 5 MiB, so
    // the text never ends inside a character.
    std::string big;
    const std::string para = "Договор заключён между Ивановым Иваном Ивановичем и ООО «Ромашка», тел. +7 900 123-45-67.\n\n";
    while (big.size() < 5 * 1024 * 1024) big += para;
    auto r = srv.post_json("/api/extract", {{"text", big}, {"engine", "none"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(parse_body(r->body).contains("session_id"));
}

TEST(ProgressRoute, UnknownJobAndStoredProgress) {
    TestServer srv;
    auto r = srv.get("/api/progress/nobody");
    ASSERT_TRUE(r);
    // An unknown job reads as 0 of 0 and not as an error, so a client may poll before the work has
    // reported anything.
    EXPECT_EQ(ordered_json::parse(r->body), (ordered_json{{"done", 0}, {"total", 0}}));
    set_progress(*srv.app, "job-7", 3, 10);
    set_progress(*srv.app, "", 1, 1);  // empty ids are ignored
    EXPECT_EQ(ordered_json::parse(srv.get("/api/progress/job-7")->body), (ordered_json{{"done", 3}, {"total", 10}}));
}

TEST(ManualRoute, NumberingTrimmingAndChecks) {
    TestServer srv;
    auto r = srv.post_json("/api/extract", {{"text", demo_text()}, {"engine", "cloud"}});
    const auto extracted = parse_body(r->body);
    const std::string sid = extracted["session_id"];
    // Despite its name this is a count, not the highest number. The expectations below hold
    // because extraction numbers persons from 1 without gaps: with three persons found, the next
    // manual one is [PERSON_004].
    int max_person = 0, orgs = 0;
    for (const auto& [id, e] : extracted["entities"].items()) {
        if (e["type"] == "person") ++max_person;
        if (e["type"] == "org") ++orgs;
    }

    auto m1 = srv.post_json("/api/entities/manual", {{"session_id", sid}, {"text", "  Сидоров  "}, {"type", "person"}});
    ASSERT_EQ(m1->status, 200);
    const auto j1 = ordered_json::parse(m1->body);
    char expected[32];
    std::snprintf(expected, sizeof expected, "[PERSON_%03d]", max_person + 1);
    EXPECT_EQ(j1["idTag"], std::string(expected));
    EXPECT_EQ(j1["text"], "Сидоров");
    EXPECT_EQ(j1["confidence"], 100);
    const std::string id1 = j1["id"];
    // A manual id is the letter m followed by ten more characters, which keeps it apart from
    // extracted ids such as e1.
    EXPECT_EQ(id1.size(), 11u);
    EXPECT_EQ(id1[0], 'm');
    auto m2 = srv.post_json("/api/entities/manual", {{"session_id", sid}, {"text", "Козлов"}, {"type", "person"}});
    std::snprintf(expected, sizeof expected, "[PERSON_%03d]", max_person + 2);
    EXPECT_EQ(ordered_json::parse(m2->body)["idTag"], std::string(expected));
    // Address tags carry no number, so nothing has to be counted for this one.
    auto m3 = srv.post_json("/api/entities/manual", {{"session_id", sid}, {"text", "Тверь"}, {"type", "address"}});
    EXPECT_EQ(ordered_json::parse(m3->body)["idTag"], "[АДРЕС]");
    auto m4 = srv.post_json("/api/entities/manual", {{"session_id", sid}, {"text", "ООО Лес"}, {"type", "org"}});
    // Organisations are numbered on their own: the two persons added above do not move this
    // number.
    std::snprintf(expected, sizeof expected, "[COMPANY_%03d]", orgs + 1);
    EXPECT_EQ(ordered_json::parse(m4->body)["idTag"], std::string(expected));

    const auto session = srv.app->stores.session(sid);
    EXPECT_EQ(session->manual_count, 4);
    const auto* rec = session->entity_lookup.find(id1);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->manual);
    // The stored variant is the trimmed form, not the selection with its surrounding spaces.
    EXPECT_EQ(rec->variants, std::vector<std::u32string>{U"Сидоров"});

    // These requests have the right shape but unusable values, hence 400 with a message. The type
    // "identifier" is refused although the enum has a similar member, since the name used in
    // requests and markup is "id".
    struct Case {
        ordered_json body;
        std::string detail;
    } cases[] = {
        {{{"session_id", "nope"}, {"text", "x"}, {"type", "person"}},
         "Сессия обработки не найдена — вернитесь к шагу 1 и обработайте текст заново"},
        {{{"session_id", sid}, {"text", "x"}, {"type", "identifier"}}, "Неизвестный тип сущности: identifier"},
        {{{"session_id", sid}, {"text", "   "}, {"type", "person"}}, "Пустое выделение"},
    };
    for (const auto& c : cases) {
        auto res = srv.post_json("/api/entities/manual", c.body);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(ordered_json::parse(res->body)["detail"], c.detail);
    }
    // A missing field is a malformed request and gets 422, while the blank text above gets 400.
    EXPECT_EQ(srv.post_json("/api/entities/manual", {{"session_id", sid}, {"type", "person"}})->status, 422);
}

TEST(ManualRoute, FirstPersonInSessionWithoutPersons) {
    TestServer srv;
    auto r = srv.post_json("/api/extract", {{"text", "Просто текст без имён."}, {"engine", "none"}});
    const std::string sid = parse_body(r->body)["session_id"];
    // With no person in the session, numbering has to begin at 1 and not at 0.
    auto m = srv.post_json("/api/entities/manual", {{"session_id", sid}, {"text", "Иванов"}, {"type", "person"}});
    EXPECT_EQ(ordered_json::parse(m->body)["idTag"], "[PERSON_001]");
}

TEST(ServiceFrame, PrivateTempFolder) {
    TestServer srv;
    const auto& dir = srv.app->config.temp_dir;
    EXPECT_EQ(dir.filename().string().rfind("nimbrel_", 0), 0u);
    // Masking with perms::all drops the special bits, so the comparison covers just the nine read,
    // write and execute bits. They must equal 0700: full access for the owner and none for group
    // or others.
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "uploads"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "downloads"));
}

TEST(ServiceFrame, DesktopBuildChecksHostAndContentType) {
    auto cfg = test_config();
    cfg.is_desktop = true;
    TestServer srv(cfg);
    const std::string good_host = "127.0.0.1:" + std::to_string(srv.port);
    auto c = srv.client();
    // The port is the right one and the host name alone is foreign, so a 403 shows that the name
    // itself is compared.
    httplib::Headers rebound = {{"Host", "evil.example:" + std::to_string(srv.port)}};
    auto r1 = c.Get("/api/progress/x", rebound);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 403);
    // a form post from a foreign page (no preflight) is refused
    auto r2 = c.Post("/api/extract", R"({"text":"x","engine":"none"})", "text/plain");
    // The body is valid JSON and the same request passes below as application/json, so the content
    // type alone causes the refusal.
    EXPECT_EQ(r2->status, 415);
    auto r3 = c.Post("/api/extract", R"({"text":"Текст","engine":"none"})", "application/json");
    EXPECT_EQ(r3->status, 200);
    // the hosted build does not apply these rules
    TestServer hosted;
    EXPECT_EQ(hosted.client().Get("/api/progress/x", rebound)->status, 200);
}

TEST(ExtractRoute, FallbackSurvivesMissingOrBrokenDemoSample) {
    // The cloud fails here; the demo comparison must then read a sample that is absent or broken.
    const auto root = std::filesystem::temp_directory_path() / ("nimbrel_demo_" + std::to_string(getpid()));
    // The cases fail at successive points of loading: no file, JSON cut off inside a string, valid
    // JSON without the entities key, and both keys present with the wrong types.
    const struct {
        const char* name;
        const char* content;  // null: no file at all
    } cases[] = {{"missing", nullptr}, {"not_json", "{\"text\": \"Иск"}, {"no_entities", "{\"text\": \"x\"}"},
                 {"wrong_types", "{\"text\": 5, \"entities\": 7}"}};
    for (const auto& c : cases) {
        const auto dir = root / c.name;
        std::filesystem::create_directories(dir);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the server can read it.
        if (c.content) std::ofstream(dir / "demo_sample.json") << c.content;
        AppConfig cfg = test_config();
        cfg.data_dir = dir;
        TestServer srv(cfg);
        // demo_text() reads the intact sample from the default data folder, while this server is
        // pointed at the damaged one. The request is thus the real demo document, which is what
        // makes the server want the sample.
        auto r = srv.post_json("/api/extract", {{"text", demo_text()}, {"engine", "cloud"}});
        ASSERT_TRUE(r) << c.name;
        const auto body = parse_body(r->body);
        ASSERT_TRUE(body.contains("session_id")) << c.name << ": " << r->body;
        const auto session = srv.app->stores.session(body["session_id"]);
        ASSERT_TRUE(session);
        EXPECT_TRUE(session->used_fallback);
        // Only the rules' findings: the canned roles never appear.
        for (const auto& [id, e] : body["entities"].items()) EXPECT_NE(e["role"], "Истец") << c.name;
    }
    std::filesystem::remove_all(root);
}

TEST(ExtractRoute, FailedModelIsReportedAndTheOfflineRecognizerStandsIn) {
    TestServer srv;
    // A name in a form the rules do not take (no patronymic, no initials), found by the recognizer.
    const std::string text = "Встреча прошла у Анны Кузнецовой в Самаре, договор № 12 от 01.02.2024.";
    // Posts the same text with the given engine and returns the whole answer along with its (type,
    // text) pairs. The set ignores ids, order and repeats, so engines are compared by what they
    // found.
    const auto findings = [&](const char* engine) {
        auto r = srv.post_json("/api/extract", {{"text", text}, {"engine", engine}});
        // A lambda that returns a value cannot use the ASSERT macros, which return void. The check
        // is therefore a soft one, and an empty object stands in for a missing response further
        // on.
        EXPECT_TRUE(r);
        const auto body = parse_body(r ? r->body : "{}");
        std::set<std::pair<std::string, std::string>> out;
        for (const auto& [id, e] : body["entities"].items()) out.insert({e["type"].get<std::string>(), e["text"].get<std::string>()});
        return std::make_pair(body, out);
    };
    const auto [offline, offline_found] = findings("none");
    EXPECT_EQ(offline["fallback"], (ordered_json{{"used", false}, {"reason", ""}}));
    // Guards the comparison below: if the offline engine found nothing, two empty sets would match
    // and the loop would prove nothing.
    ASSERT_TRUE(offline_found.count({"person", "Анны Кузнецовой"})) << offline.dump();
    // The cloud and Ollama are unreachable here: same findings as the offline engine, and the
    // answer says why.
    for (const char* engine : {"cloud", "local"}) {
        const auto [failed, failed_found] = findings(engine);
        EXPECT_EQ(failed_found, offline_found) << engine;
        EXPECT_EQ(failed["fallback"]["used"], true) << engine;
        EXPECT_FALSE(failed["fallback"]["reason"].get<std::string>().empty()) << engine;
        // Nothing else in the answer changed shape.
        std::vector<std::string> keys;
        for (const auto& [k, v] : failed.items()) keys.push_back(k);
        // Vectors compare in order, so a key that is added, removed or moved fails this check.
        EXPECT_EQ(keys, (std::vector<std::string>{"html", "entities", "session_id", "judge", "fallback_reason",
                                                  "fallback"}))
            << engine;
    }
}
