// The model runtime against a numpy reference over random Qwen3 folders, plus its loading
// errors, tokenizer and chat rendering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <cmath>
#include <stdexcept>
#include <fstream>

#include "llm_test_support.h"
#include "runtime/generate.h"
#include "runtime/model.h"
#include "runtime/thread_pool.h"
#include "runtime/tokenizer.h"
#include "runtime_test_support.h"
#include "text/utf.h"

namespace fs = std::filesystem;
using namespace nimbrel::runtime;

namespace {

// Runs generate with a temperature 0 sampler and gathers the emitted ids through the piece
// callback. When a cache is passed, the prompt holds just the tokens that follow what the cache
// already has, as the prompt cache test below does.
std::vector<int> greedy_ids(Model& m, const Tokenizer& t, const std::vector<int>& prompt, int n, KVCache* cache = nullptr,
                            std::string* text = nullptr, std::string* finish = nullptr) {
    Sampler s(0.0);
    std::vector<int> out;
    generate(m, t, prompt, n, s, [&](const Piece& p) {
        out.push_back(p.token);
        // The running count in a piece includes the piece itself: the first must say 1, the second
        // 2, in step with the ids collected so far.
        EXPECT_EQ(p.tokens, static_cast<int64_t>(out.size()));
        if (text) *text += p.text;
        // Each piece overwrites the last reason, so the caller is left with that of the final
        // piece. If no piece arrives the string keeps its old value.
        if (finish) *finish = p.finish_reason;
        return true;
    }, cache);
    return out;
}

// Largest absolute error divided by the largest magnitude in want, with a floor of 1 so that tiny
// logits don't inflate the ratio. For want {0.5, -4} and a worst error of 0.002 the result is
// 0.0005. got must be at least as long as want, whose size drives the loop.
double max_rel_diff(const std::vector<float>& got, const std::vector<double>& want) {
    double scale = 1.0, diff = 0.0;
    for (double v : want) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < want.size(); ++i) diff = std::max(diff, std::fabs(got[i] - want[i]));
    return diff / scale;
}

}  // namespace

TEST(RuntimeModel, LogitsAndGreedyTokensMatchTheNumpyReference) {
    struct Case {
        const char* options;
        int seed;
    };
    // Group sizes 32 and 64, bf16 and f16 scales, tied and separate output head, 8-bit codes.
    const Case cases[] = {{"--group-size 32", 11}, {"--group-size 64 --untied --scale-dtype f16", 12},
                          {"--group-size 64 --bits 8", 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        llm_test::TempDir dir;
        rt_test::write_model(dir.path(), c.seed, c.options);
        auto model = Model::load(dir.path());
        auto tok = Tokenizer::load(dir.path());
        const std::vector<int> prompt = tok->encode(render_chat("Ты помощник юриста.", "Найди имена: Иванов И. И."));
        // Guards against a degenerate encoding: the comparison should run over a prompt of real
        // length, not a handful of tokens.
        ASSERT_GT(prompt.size(), 20u);

        KVCache cache(*model);
        const std::vector<float> logits = model->forward(prompt, cache);
        // The reference gets the same ids and stop ids and also continues greedily for up to 16
        // tokens, so one call yields both the logits and the expected answer.
        const auto ref = rt_test::reference(dir.path(), prompt, 16, tok->stop_ids());
        // Fatal on purpose, since max_rel_diff indexes the logits by the size of the reference.
        ASSERT_EQ(logits.size(), ref.logits.size());
        EXPECT_LT(max_rel_diff(logits, ref.logits), 2e-4);
        EXPECT_EQ(cache.length(), static_cast<int64_t>(prompt.size()));

        // No cache is handed over, so generation reads the prompt from the start instead of
        // continuing from the cache filled above.
        EXPECT_EQ(greedy_ids(*model, *tok, prompt, 16), ref.greedy);
    }
}

TEST(RuntimeModel, ChunkedReadingAndThePromptCacheGiveTheSameTokens) {
    llm_test::TempDir dir;
    rt_test::write_model(dir.path(), 21);
    auto model = Model::load(dir.path());
    auto tok = Tokenizer::load(dir.path());
    const std::string system = "Отвечай одним словом: да или нет.";
    const std::vector<int> full = tok->encode(render_chat(system, "Это имя человека? Иванов"));

    // One batch, token by token, and in two chunks: the same last logits.
    KVCache whole(*model), steps(*model), chunks(*model);
    const auto a = model->forward(full, whole);
    std::vector<float> b;
    // Each call adds one token to the same cache and overwrites b, so after the loop b holds the
    // logits that follow the final token, the same position as a.
    for (int id : full) b = model->forward({id}, steps);
    // The first seven tokens only fill the cache; the false argument goes with a result nobody
    // reads. The next call continues from position 7 in the same cache, so both calls must use
    // chunks and keep this order.
    model->forward(std::vector<int>(full.begin(), full.begin() + 7), chunks, false);
    const auto c = model->forward(std::vector<int>(full.begin() + 7, full.end()), chunks);
    // The one-batch logits become the reference; they are widened because max_rel_diff takes its
    // expected values as double.
    std::vector<double> ad(a.begin(), a.end());
    EXPECT_LT(max_rel_diff(b, ad), 1e-5);
    EXPECT_LT(max_rel_diff(c, ad), 1e-5);

    // A cache holding the instruction, trimmed back after each question, answers as a fresh run.
    const std::string marker = "<|im_start|>user\n";
    const std::string rendered = render_chat(system, "X");
    // The cut falls right after the user marker, before the placeholder question "X", so the
    // prefix holds just the tokens that don't depend on the question.
    const std::vector<int> prefix = tok->encode(rendered.substr(0, rendered.find(marker) + marker.size()));
    KVCache cache(*model);
    model->forward(prefix, cache, false);
    for (const char* user : {"Это имя человека? Иванов", "А это? ООО «Ромашка»", "Ещё: г. Москва"}) {
        SCOPED_TRACE(user);
        const std::vector<int> ids = tok->encode(render_chat(system, user));
        // Encoding the prefix alone must give the same ids as the start of the full prompt. If a
        // token spanned the cut, the cache would hold different tokens from those that rest
        // continues, and comparing the answers would mean nothing.
        ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), ids.begin()));
        const std::vector<int> rest(ids.begin() + prefix.size(), ids.end());
        const auto fresh = greedy_ids(*model, *tok, ids, 12);
        // The same question twice: fresh reads all ids without a shared cache, this run reads only
        // the ids after the prefix and takes the prefix from the cache.
        EXPECT_EQ(greedy_ids(*model, *tok, rest, 12, &cache), fresh);
        EXPECT_GT(cache.length(), static_cast<int64_t>(prefix.size()));
        // trim takes the number of tokens to drop from the end, not the length to keep. With a
        // prefix of 20 and a length of 45 it is asked for 25, which removes the question and the
        // answer and leaves the instruction for the next turn.
        cache.trim(cache.length() - static_cast<int64_t>(prefix.size()));
        EXPECT_EQ(cache.length(), static_cast<int64_t>(prefix.size()));
    }
    // Asking for more than the cache holds drops everything, and the return value is the number
    // really dropped, here the prefix length and not 1000.
    EXPECT_EQ(cache.trim(1000), static_cast<int64_t>(prefix.size()));
    EXPECT_EQ(cache.length(), 0);
}

TEST(RuntimeModel, ACacheGrownPastItsCapacityKeepsWhatItHeld) {
    llm_test::TempDir dir;
    rt_test::write_model(dir.path(), 23);
    auto model = Model::load(dir.path());
    // Token ids cycling through the small vocabulary, enough to outgrow the first reservation.
    std::vector<int> ids;
    // Before the modulo the ids run 11, 48, 85 and so on; the modulo keeps them inside the
    // vocabulary whatever its size.
    for (int i = 0; i < 300; ++i) ids.push_back((i * 37 + 11) % static_cast<int>(model->config().vocab_size));
    KVCache whole(*model), grown(*model);
    // All 300 tokens go in with a single call, which gives the logits that the step by step cache
    // is held against.
    const auto a = model->forward(ids, whole);
    // A short prompt, then one token at a time past the room left for the answer.
    model->forward(std::vector<int>(ids.begin(), ids.begin() + 30), grown, false);
    std::vector<float> b;
    // The remaining 270 tokens arrive in calls of one. If growth lost or misplaced earlier
    // entries, the logits after the last token would drift from the single-call result.
    for (size_t i = 30; i < ids.size(); ++i) b = model->forward({ids[i]}, grown);
    EXPECT_EQ(grown.length(), 300);
    std::vector<double> ad(a.begin(), a.end());
    EXPECT_LT(max_rel_diff(b, ad), 1e-5);
}

TEST(RuntimeModel, GenerationStopsAtTheLimitOrWhenTheConsumerSaysSo) {
    llm_test::TempDir dir;
    rt_test::write_model(dir.path(), 31);
    auto model = Model::load(dir.path());
    auto tok = Tokenizer::load(dir.path());
    const std::vector<int> prompt = tok->encode(render_chat("", "привет"));
    std::string finish;
    const auto ids = greedy_ids(*model, *tok, prompt, 5, nullptr, nullptr, &finish);
    // With random weights a stop token may come before the limit, so both endings are accepted,
    // but the reason must fit the count: five ids mean the limit was reached, fewer mean a stop.
    EXPECT_EQ(finish, ids.size() == 5 ? "length" : "stop");

    Sampler s(0.0);
    int pieces = 0;
    // The consumer answers true for pieces 1 and 2 and false for piece 3. The piece it refuses has
    // already been delivered, so it counts and the result is 3. This needs a seed whose model
    // doesn't stop by itself earlier.
    EXPECT_EQ(generate(*model, *tok, prompt, 50, s, [&](const Piece&) { return ++pieces < 3; }), 3);
    EXPECT_EQ(pieces, 3);
    // A limit of zero is valid and yields no tokens, even with a consumer that would accept them.
    EXPECT_EQ(generate(*model, *tok, prompt, 0, s, [&](const Piece&) { return true; }), 0);

}

TEST(RuntimeSampler, GreedyTakesTheTopAndSamplingFollowsTheSoftmax) {
    // The exponentials are 1, 3, about 2e-22 and 1, which sum to 5 and give round shares to check
    // against.
    const std::vector<float> logits = {0.0f, std::log(3.0f), -50.0f, 0.0f};
    Sampler greedy(0.0);
    EXPECT_EQ(greedy.sample(logits), 1);
    // Each call builds its own sampler, so the 4000 draws depend on nothing but the temperature
    // and the seed, and two calls can be compared as whole sequences.
    auto draws = [&](double temperature, uint64_t seed) {
        Sampler s(temperature, seed);
        std::vector<int> out;
        for (int i = 0; i < 4000; ++i) out.push_back(s.sample(logits));
        return out;
    };
    const auto a = draws(1.0, 7);
    EXPECT_EQ(a, draws(1.0, 7));
    EXPECT_NE(a, draws(1.0, 8));
    // p = 1/5, 3/5, ~0, 1/5
    EXPECT_NEAR(std::count(a.begin(), a.end(), 1) / 4000.0, 0.6, 0.04);
    // Over 4000 draws the standard deviation of a share is below 0.008, so the 0.04 margin is
    // about five of them or more.
    EXPECT_NEAR(std::count(a.begin(), a.end(), 0) / 4000.0, 0.2, 0.04);
    EXPECT_EQ(std::count(a.begin(), a.end(), 2), 0);
    // A high temperature flattens it.
    const auto hot = draws(100.0, 7);
    // Dividing by 100 turns the logits into 0, 0.011, -0.5 and 0, with weights of about 1, 1.01,
    // 0.61 and 1. The expected share of token 1 is therefore near 0.28, not exactly a quarter, and
    // still fits the margin.
    EXPECT_NEAR(std::count(hot.begin(), hot.end(), 1) / 4000.0, 0.25, 0.04);
}

TEST(RuntimeModel, PortableKernelsAndTheCommandLineAgreeWithTheLibrary) {
    llm_test::TempDir dir;
    rt_test::write_model(dir.path(), 41, "--group-size 64");
    auto model = Model::load(dir.path());
    auto tok = Tokenizer::load(dir.path());
    const std::vector<int> prompt = tok->encode(render_chat("Система", "Договор № 5 от 01.02.2024"));
    // The in-process answer is the yardstick; both command line runs below must reproduce it id
    // for id.
    const auto expected = greedy_ids(*model, *tok, prompt, 10);
    // The string is put in front of the shell command, so the variable is set for that one process
    // and this test's own environment stays untouched. The empty string runs the binary with its
    // default kernels.
    for (const char* env : {"", "NIMBREL_RUNTIME_PORTABLE=1 "}) {
        SCOPED_TRACE(env);
        const std::string out = rt_test::run(std::string(env) + NIMBREL_BINARY + " generate --model " +
                                             rt_test::quote(dir.path().string()) +
                                             " --system Система --max-tokens 10 --ids 'Договор № 5 от 01.02.2024'");
        const auto j = nlohmann::json::parse(out);
        // Equal prompt ids show that the command line renders the chat and encodes it just as the
        // calls above do, so a difference in the generated ids would point at the model run.
        EXPECT_EQ(j.at("prompt_ids").get<std::vector<int>>(), prompt);
        EXPECT_EQ(j.at("generated_ids").get<std::vector<int>>(), expected);
        EXPECT_EQ(j.at("finish_reason"), expected.size() == 10 ? "length" : "stop");
    }
}

TEST(RuntimeModel, BrokenFoldersFailWithWhatIsWrong) {
    // A safetensors file is an 8-byte little-endian header length, a JSON header and then the
    // data. The script registers a one-element tensor whose offsets, counted from the start of the
    // data, lie just past the old end, and appends its four zero bytes. The header is padded with
    // spaces to a multiple of 8: 13 bytes would get 3.
    const std::string add_tensor =
        "import json,struct,sys\n"
        "p=sys.argv[1]; raw=open(p,'rb').read(); n=struct.unpack('<Q',raw[:8])[0]\n"
        "h=json.loads(raw[8:8+n]); d=raw[8+n:]\n"
        "h['model.extra.weight']={'dtype':'F32','shape':[1],'data_offsets':[len(d),len(d)+4]}\n"
        "b=json.dumps(h).encode(); b+=b' '*(-len(b)%8)\n"
        "open(p,'wb').write(struct.pack('<Q',len(b))+b+d+bytes(4))\n";
    // The scripts are run with the path of the weights file, so this one derives the config path
    // from it. The expression works on c, the parsed config, which is written back afterwards.
    auto edit_config = [](const std::string& expr) {
        return std::string("import json,sys\np=sys.argv[1].replace('model.safetensors','config.json')\n"
                           "c=json.load(open(p))\n") + expr + "\njson.dump(c,open(p,'w'))\n";
    };
    struct Case {
        std::string script;
        std::string message;
    };
    // The config cases leave the weights as they were, so the failure comes from the config itself
    // or from its disagreement with the tensors. For intermediate_size the message names the shape
    // that the edited config asks for.
    const Case cases[] = {
        {add_tensor, "неизвестный тензор model.extra.weight"},
        {edit_config("c['quantization']['bits']=7"), "разрядность 7 бит не поддерживается"},
        {edit_config("c['intermediate_size']=96"), "тензор model.layers.0.mlp.gate_proj.weight: ожидалось U32 [96, 8]"},
        {edit_config("del c['quantization']"), "нет блока \"quantization\""},
        {"import os,sys\nos.truncate(sys.argv[1], os.path.getsize(sys.argv[1]) - 100)\n", "данные за пределами файла"},
        {"import os,sys\nos.remove(sys.argv[1])\n", "нет файлов model*.safetensors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Every case damages its folder, so each gets a new one from the same seed.
        llm_test::TempDir dir;
        rt_test::write_model(dir.path(), 51);
        const fs::path st = dir.path() / "model.safetensors";
        const fs::path script = dir.path() / "edit.py";
        // The temporary stream is closed at the end of this statement, so the script is fully on
        // disk before Python starts.
        std::ofstream(script) << c.script;
        rt_test::run(std::string(rt_test::PYTHON) + " " + rt_test::quote(script.string()) + " " +
                     rt_test::quote(st.string()));
        try {
            Model::load(dir.path());
            ADD_FAILURE() << "loaded";
        } catch (const LoadError& e) {
            // Only a part of the message is compared, since the full text may carry more. An
            // exception of another type isn't caught here and fails the test.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Builds one model folder and one tokenizer for the whole suite and shares them through static
// members. Tests may add files to the folder but must leave the tokenizer files alone; the test
// that breaks them works on copies.
class RuntimeTokenizer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new llm_test::TempDir();
        rt_test::write_model(dir_->path(), 61);
        // release hands ownership to the raw pointer, so TearDownTestSuite has to delete it.
        tok_ = Tokenizer::load(dir_->path()).release();
    }
    static void TearDownTestSuite() {
        delete tok_;
        delete dir_;
    }
    // The token that stands for one raw byte.
    static int byte_token(unsigned char b) {
        // A linear scan that compares the bytes of each token with the one-byte string. The first
        // match wins, and -1 means no token stands for that byte, which callers must check before
        // using the result as an id.
        for (size_t id = 0; id < tok_->vocab_size(); ++id)
            if (tok_->token_bytes(static_cast<int>(id)) == std::string(1, static_cast<char>(b))) return static_cast<int>(id);
        return -1;
    }
    static inline llm_test::TempDir* dir_ = nullptr;
    static inline Tokenizer* tok_ = nullptr;
};

TEST_F(RuntimeTokenizer, EncodesAndDecodesEveryKindOfText) {
    const Tokenizer& t = *tok_;
    // The samples are already in NFC, which the exact round trip needs: Cyrillic е with a
    // combining acute has no composed form and so stays two code points. The truncated "<|im_end"
    // is ordinary text, and the empty string must give an empty result.
    for (const char* text : {"Договор поставки № 15 заключён", "Hello, world! It's 2024.", "  \n\n\t  пробелы  ",
                             "эмодзи 😀👍🏽 и ударе\u0301ние", "<|im_start|>user\nтекст<|im_end|>", "", "a<|im_end",
                             "x<think>y</think>z"}) {
        SCOPED_TRACE(text);
        const auto ids = t.encode(text);
        EXPECT_EQ(t.decode(ids), text);
        // The cast also catches negative ids, which turn into huge unsigned values.
        for (int id : ids) EXPECT_LT(static_cast<size_t>(id), t.vocab_size());
    }
    // Special tokens are matched anywhere, also glued to other text, and never split.
    const int im_start = t.token_id("<|im_start|>"), im_end = t.token_id("<|im_end|>");
    ASSERT_GE(im_start, 0);
    // Both markers touch each other and the letters around them, with no space to help the split.
    const auto ids = t.encode("абв<|im_start|><|im_end|>где");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), im_start), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), im_end), 1);
    EXPECT_EQ(t.encode("<|im_start|>"), std::vector<int>{im_start});
    // Single bytes take the vocabulary's ids, not their byte values.
    const auto a = t.encode("A");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(t.token_bytes(a[0]), "A");
    EXPECT_NE(a[0], 'A');
    // Learnt merges make Russian text shorter than its bytes.
    EXPECT_LT(t.encode(" договор").size(), std::string(" договор").size() / 2);
    EXPECT_EQ(t.stop_ids().size(), 2u);
}

// Compares ids, not decoded text: both spellings give the same ids, so decoding can't bring back
// which one was written.
TEST_F(RuntimeTokenizer, NormalizesToNfcBeforeSplitting) {
    // "й" written as и + combining breve, and "é" as e + acute: the same ids as the composed forms.
    EXPECT_EQ(tok_->encode("\u0438\u0306ка caf\u0065\u0301"), tok_->encode("\u0439ка caf\u00e9"));
    // Special tokens are not normalized and stay whole next to combining marks.
    EXPECT_EQ(tok_->encode("\u0301<|im_end|>").back(), tok_->token_id("<|im_end|>"));
}

TEST_F(RuntimeTokenizer, StreamedTextEndsOnlyOnWholeCharacters) {
    const std::string text = "Ёлка 😀 — «кавычки» 中文";
    // Byte by byte through the single-byte tokens, so every character is split.
    Tokenizer::Stream s(*tok_);
    std::string joined;
    for (unsigned char b : text) {
        const int id = byte_token(b);
        // Checked before the id is used, because byte_token returns -1 for a byte without a token.
        ASSERT_GE(id, 0) << "byte " << int(b);
        const std::string piece = s.add(id);
        // While a character is incomplete the piece may be empty, which counts as valid UTF-8;
        // what matters is that no piece carries half a character.
        EXPECT_TRUE(nimbrel::is_valid_utf8(piece));
        joined += piece;
    }
    joined += s.finish();
    EXPECT_EQ(joined, text);
    // An unfinished character at the end becomes U+FFFD instead of broken bytes.
    Tokenizer::Stream cut(*tok_);
    EXPECT_EQ(cut.add(byte_token(0xF0)), "");
    EXPECT_EQ(cut.finish(), "\xEF\xBF\xBD");

    // One U+FFFD per broken sequence, however many of its bytes arrived.
    const std::string R = "\xEF\xBF\xBD";
    // The literal before "A" is split in two because A is a hex digit: written together, the
    // escape \x8F would swallow it.
    const std::pair<std::string, std::string> broken[] = {
        {"\xE5\x8F" "A", R + "A"},             // three-byte character cut after two bytes
        {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        {"\x80\x80", R + R},                // lone continuation bytes, one each
        {"\xED\xA0\x80", R + R + R},        // a surrogate is not a prefix of anything
        {"\xC0\xAF", R + R},                // overlong
    };
    // The number of replacements depends on where a sequence stops being possible. After ED only
    // 80 to 9F may follow, so in ED A0 80 the lead fails at once and the other two bytes stand
    // alone, giving three. C0 is never a valid lead, giving two.
    for (const auto& [in, want] : broken) {
        std::vector<int> ids;
        for (unsigned char b : in) ids.push_back(byte_token(b));
        EXPECT_EQ(tok_->decode(ids), want);
        Tokenizer::Stream st(*tok_);
        std::string streamed;
        for (int id : ids) streamed += st.add(id);
        // finish has to be added before comparing, since bytes still waiting for a continuation
        // come out only there. The total must equal what decode returns for the same ids in one
        // go.
        EXPECT_EQ(streamed + st.finish(), want);
    }
}

TEST_F(RuntimeTokenizer, ChatRenderingEqualsTheModelsTemplate) {
    // The template shipped in tokenizer_config.json, rendered by jinja2 as the model's own tools do.
    const std::string script =
        "import json,sys,jinja2\n"
        "cfg=json.load(open(sys.argv[1]))\n"
        "t=jinja2.Environment().from_string(cfg['chat_template'])\n"
        "out=[]\n"
        "for s,u in json.loads(sys.stdin.read()):\n"
        "    out.append(t.render(messages=[{'role':'system','content':s},{'role':'user','content':u}],"
        "add_generation_prompt=True,enable_thinking=False))\n"
        "print(json.dumps(out))\n";
    // The pairs cover what a hand-written renderer could get wrong: empty strings, newlines at the
    // edges, template syntax that must pass through as plain data, and tags inside the user's text
    // that the template might treat specially.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"Ты помощник.", "Найди имена: Иванов И.И."},
        {"", ""},
        {"многострочная\nинструкция\n\n", "\nвопрос с переводами\n"},
        {"{{ шаблон }} {% нет %}", "<tool_response>x</tool_response>"},
        {"Системная", "Ответ</think>после"},
    };
    const fs::path sp = dir_->path() / "render.py", in = dir_->path() / "pairs.json";
    std::ofstream(sp) << script;
    // A vector of pairs becomes an array of two-element arrays, which the script unpacks as s and
    // u.
    std::ofstream(in) << nlohmann::json(pairs).dump();
    const auto out = nlohmann::json::parse(rt_test::run(std::string(rt_test::PYTHON) + " " + rt_test::quote(sp.string()) +
                                                        " " + rt_test::quote((dir_->path() / "tokenizer_config.json").string()) +
                                                        " < " + rt_test::quote(in.string())));
    // Fatal, because the loop below indexes out by the position in pairs.
    ASSERT_EQ(out.size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i)
        EXPECT_EQ(render_chat(pairs[i].first, pairs[i].second), out[i].get<std::string>()) << i;
}

TEST_F(RuntimeTokenizer, BrokenTokenizerFilesFailWithWhatIsWrong) {
    struct Case {
        std::string expr;
        std::string message;
    };
    const Case cases[] = {
        {"t['normalizer']={'type':'NFKC'}", "нормализатор NFKC не поддерживается"},
        {"t['model']['merges'].append(['zzz','qqq'])", "ссылается на неизвестный токен"},
        {"t['model']['type']='Unigram'", "только модель BPE"},
        {"t['pre_tokenizer']['pretokenizers'][0]['pattern']['Regex']='(unclosed'", "не компилируется"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        llm_test::TempDir d;
        // The edit overwrites tokenizer.json, so it is done on a copy and the folder shared by the
        // suite stays intact. These two files are enough for the loader to reach each expected
        // error.
        for (const char* f : {"tokenizer.json", "tokenizer_config.json"}) fs::copy_file(dir_->path() / f, d.path() / f);
        const fs::path script = d.path() / "edit.py";
        std::ofstream(script) << "import json,sys\np=sys.argv[1]\nt=json.load(open(p))\n" << c.expr
                              << "\njson.dump(t,open(p,'w'))\n";
        rt_test::run(std::string(rt_test::PYTHON) + " " + rt_test::quote(script.string()) + " " +
                     rt_test::quote((d.path() / "tokenizer.json").string()));
        try {
            Tokenizer::load(d.path());
            ADD_FAILURE() << "loaded";
        } catch (const LoadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(RuntimeThreadPool, RangesCoverEveryRowOnceAndIdleThreadsTakeFromTheOthers) {
    struct Case {
        unsigned threads;
        int64_t total, own, steal, step;
    };
    // The totals include fewer rows than one step (1 and 2), one row past a whole step (4097 = 4 *
    // 1024 + 1), and an own size of 7 with a steal size of 3, neither a multiple of the step 4,
    // where pieces must still begin on multiples of 4.
    const Case cases[] = {{1, 10, 4, 4, 4}, {2, 1, 64, 16, 4}, {2, 4097, 64, 16, 4}, {3, 151936, 64, 16, 4},
                          {4, 7, 1, 1, 1},  {2, 50, 7, 3, 4},  {3, 2, 64, 16, 4}};
    for (const auto& c : cases) {
        ThreadPool pool(c.threads);
        std::vector<std::atomic<int>> hits(static_cast<size_t>(c.total));
        std::mutex mu;
        std::vector<std::pair<int64_t, int64_t>> pieces;
        // The callback runs on several threads at once, hence atomic counters for the rows and a
        // mutex for the list of pieces. An empty range is an error too, as the first check shows.
        pool.parallel_ranges(c.total, c.own, c.steal, c.step, [&](int64_t lo, int64_t hi) {
            ASSERT_LT(lo, hi);
            for (int64_t i = lo; i < hi; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
            std::lock_guard lock(mu);
            pieces.emplace_back(lo, hi);
        });
        // Read after the call returns, so this also checks that the call waits for all the pieces:
        // a row still in progress could show 0.
        for (int64_t i = 0; i < c.total; ++i)
            ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << c.threads << " threads, " << c.total << " rows, row " << i;
        for (const auto& [lo, hi] : pieces)  // the kernels rely on whole steps but for the very end
            EXPECT_TRUE(lo % c.step == 0 && (hi % c.step == 0 || hi == c.total)) << lo << ".." << hi;
    }
    // The thread holding the first share is slow: the other must take the back of it.
    ThreadPool pool(2);
    std::mutex mu;
    std::map<std::thread::id, int64_t> rows_by;
    std::atomic<bool> first_share_taken_by_other{false};
    std::thread::id first_owner;
    pool.parallel_ranges(400, 64, 16, 4, [&](int64_t lo, int64_t hi) {
        {
            // The lock covers the map and first_owner and ends with this inner block. Sleeping
            // while holding it would block the other thread and hide the stealing under test.
            std::lock_guard lock(mu);
            if (lo == 0) first_owner = std::this_thread::get_id();
            rows_by[std::this_thread::get_id()] += hi - lo;
        }
        if (lo < 200 && lo > 0 && hi == 200) first_share_taken_by_other = true;  // the back piece of share one
        // With 400 rows and two threads the shares are 0 to 200 and 200 to 400. The 50 ms pause
        // gives the other thread time to finish its own share and then take pieces from the end of
        // the first, such as one that stops at row 200.
        if (lo == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    EXPECT_TRUE(first_share_taken_by_other.load());
    EXPECT_EQ(rows_by.size(), 2u);
    EXPECT_LT(rows_by[first_owner], 200) << "the slow thread kept its whole share";
    // The throw may happen on a worker thread, yet it must reach the caller as the same exception
    // type.
    EXPECT_THROW(pool.parallel_ranges(10, 4, 4, 4, [](int64_t lo, int64_t) { if (lo >= 4) throw std::runtime_error("piece failed"); }),
                 std::runtime_error);
}

TEST(RuntimeThreadPool, ManyShortSectionsRunEachTaskOnceAndPassErrorsBack) {
    // More threads than cores, so workers are often descheduled between sections: one late for
    // a section must not take a task of the next (that once left a caller waiting forever).
    ThreadPool pool(4);
    std::vector<std::atomic<int>> hits(8);
    for (int round = 0; round < 20000; ++round) {
        // The task count cycles from 1 to 8: round 0 runs 1 task, round 7 runs 8, round 8 starts
        // again at 1. Neighbouring sections therefore differ in size.
        const int n = 1 + round % 8;
        // Clearing the counters here relies on the previous parallel_for having returned only
        // after its last task was done.
        for (auto& h : hits) h.store(0);
        pool.parallel_for(n, [&](int i) { hits[i].fetch_add(1); });
        // Indices from n up must stay 0, so a worker that ran a task with an index from a larger
        // section would show, as would a task run twice.
        for (int i = 0; i < 8; ++i) ASSERT_EQ(hits[i].load(), i < n ? 1 : 0) << "round " << round << " task " << i;
    }
    EXPECT_THROW(pool.parallel_for(6, [](int i) { if (i == 4) throw std::runtime_error("task failed"); }), std::runtime_error);
    std::atomic<int> sum{0};
    // Runs on the same pool right after the failed section, to show that an exception leaves it
    // usable: 0+1+2+3+4 = 10.
    pool.parallel_for(5, [&](int i) { sum += i; });
    EXPECT_EQ(sum.load(), 10);
}
