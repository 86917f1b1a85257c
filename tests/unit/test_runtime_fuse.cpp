// LoRA fusing: a random base model plus random adapters, fused by the runtime, held against a
// numpy reference that applies the adapters on the fly; the fused folder loads and generates.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "llm_test_support.h"
#include "runtime/fuse.h"
#include "runtime/generate.h"
#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "runtime_test_support.h"

namespace fs = std::filesystem;
using namespace nimbrel::runtime;

namespace {

// Writes a random adapter folder for the given model with tiny_lora.py. The paths are quoted, but
// extra is pasted in as it is so that the shell splits it into separate options; an empty string
// leaves the tool's defaults.
void write_adapters(const fs::path& model, const fs::path& out, int seed, const std::string& extra = "") {
    rt_test::run(std::string(rt_test::PYTHON) + " " + rt_test::quote(rt_test::tool("tiny_lora.py")) + " " +
                 rt_test::quote(model.string()) + " " + rt_test::quote(out.string()) + " --seed " + std::to_string(seed) +
                 " " + extra);
}

// Per element of every adapted layer: |fused - (W + scale * (a @ b).T)| over the bound that
// rounding to the new codes and storing scale and bias in 16 bits allow (<= 1 everywhere),
// and whether every other tensor came through byte for byte.
const char* CHECK_FUSED = R"PY(
import json, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from qwen3_reference import Qwen3, read_safetensors, dequantize
base, fused = Qwen3(sys.argv[2], sys.argv[3]), Qwen3(sys.argv[4])
bits, group = base.bits, base.group
worst, same = 0.0, True
for name in base.t:
    prefix = name[:-len(".weight")]
    if name.endswith(".weight") and prefix + ".lora_a" in base.lora:
        want = base.lin(prefix)
        got = fused.lin(prefix)
        s = np.repeat(np.abs(fused.t[prefix + ".scales"]), group, axis=1)
        b = np.repeat(np.abs(fused.t[prefix + ".biases"]), group, axis=1)
        bound = s / 2 + (s * ((1 << bits) - 1) + b) * 2.0 ** -8 + 1e-6
        worst = max(worst, float((np.abs(got - want) / bound).max()))
    elif not (name.endswith(".scales") or name.endswith(".biases")) or prefix + ".lora_a" not in base.lora:
        same = same and np.array_equal(base.t[name], fused.t[name])
print(json.dumps({"worst": worst, "same": same, "names": sorted(base.t) == sorted(fused.t)}))
)PY";

}  // namespace

TEST(RuntimeFuse, FusedModelMatchesTheBaseWithAdaptersAppliedOnTheFly) {
    struct Case {
        const char* model;
        const char* adapters;
        double logit_tolerance;  // relative to the largest logit; 4-bit requantization moves more
    };
    const Case cases[] = {
        {"--group-size 32 --bits 8", "--rank 4 --scale 20", 0.02},
        {"--group-size 64", "--rank 8 --scale 2 --strength 0.5 --dtype bf16 --keys self_attn.q_proj,self_attn.k_proj,mlp.gate_proj,mlp.up_proj", 0.15},
        {"--group-size 32 --scale-dtype f16 --untied", "--rank 2 --scale 10 --strength 0.5", 0.15},
    };
    // Model and adapters of one case share a seed, and the increment in the write_adapters call
    // moves it on, so the cases use 81, 82 and 83.
    int seed = 81;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " / " + c.adapters);
        llm_test::TempDir dir;
        const fs::path base = dir.path() / "base", lora = dir.path() / "adapters", out = dir.path() / "fused";
        rt_test::write_model(base, seed, c.model);
        write_adapters(base, lora, seed++, c.adapters);
        const FuseResult r = fuse_lora(base, lora, out);
        // Without this check a run that fused nothing could go on to the comparisons below, where
        // its failure would be harder to read.
        EXPECT_GT(r.fused_layers, 0);
        // The output must be a complete model folder, because the model and the tokenizer are both
        // loaded from it further down.
        for (const char* f : {"config.json", "tokenizer.json", "tokenizer_config.json", "model.safetensors"})
            EXPECT_TRUE(fs::is_regular_file(out / f)) << f;

        const fs::path script = dir.path() / "check.py";
        std::ofstream(script) << CHECK_FUSED;
        // The argument order is fixed by the script: the tools folder for its import path, then
        // the base, the adapters and the fused folder.
        const auto check = nlohmann::json::parse(rt_test::run(
            std::string(rt_test::PYTHON) + " " + rt_test::quote(script.string()) + " " +
            rt_test::quote(rt_test::tool("")) + " " + rt_test::quote(base.string()) + " " + rt_test::quote(lora.string()) +
            " " + rt_test::quote(out.string())));
        EXPECT_TRUE(check["names"].get<bool>());
        EXPECT_TRUE(check["same"].get<bool>()) << "a tensor without adapters changed";
        // worst is the error divided by its bound, so 1 is the limit whatever the bit width. With
        // 4 bits, a scale of 0.02 and a bias of -0.16 the bound is 0.01 + (0.02 * 15 + 0.16) /
        // 256, about 0.0118.
        EXPECT_LE(check["worst"].get<double>(), 1.0);

        // Logits of the fused model against the base with the adapters applied on the fly.
        auto model = Model::load(out);
        auto tok = Tokenizer::load(out);
        const std::vector<int> prompt = tok->encode(render_chat("Судья", "Это имя человека? Иванов И. И."));
        KVCache cache(*model);
        const std::vector<float> logits = model->forward(prompt, cache);
        const std::string ids = nlohmann::json(prompt).dump();
        // Here the reference reads the base weights and applies the adapters while it computes, so
        // these logits carry no requantization error and serve as the target.
        const auto lora_ref = nlohmann::json::parse(
            rt_test::run(std::string(rt_test::PYTHON) + " " + rt_test::quote(rt_test::tool("qwen3_reference.py")) + " " +
                         rt_test::quote(base.string()) + " " + rt_test::quote(ids) + " --adapters " +
                         rt_test::quote(lora.string())))["logits"].get<std::vector<double>>();
        // The plain base on the same prompt shows how far the adapters move the logits, which
        // gives the fusing error a scale of its own.
        const auto base_ref = rt_test::reference(base, prompt).logits;
        // Fatal, because the loop below indexes the reference by the size of the runtime's logits.
        ASSERT_EQ(lora_ref.size(), logits.size());
        // Three maxima over the vocabulary: top is the largest target logit, diff the error of the
        // fused model, moved the effect of the adapters on the base.
        double top = 0, diff = 0, moved = 0;
        for (size_t i = 0; i < logits.size(); ++i) {
            top = std::max(top, std::fabs(lora_ref[i]));
            diff = std::max(diff, std::fabs(logits[i] - lora_ref[i]));
            moved = std::max(moved, std::fabs(base_ref[i] - lora_ref[i]));
        }
        // Relative to the largest logit: with top at 10, a tolerance of 0.15 allows an error of
        // 1.5.
        EXPECT_LT(diff / top, c.logit_tolerance);
        // If fusing left the weights unchanged, diff would be about as large as moved and this
        // would fail, even where the tolerance above is wide enough to let it through.
        EXPECT_LT(diff, moved / 2) << "the adapters must change the logits more than requantization does";

        // The fused folder is a model like any other: the reference reading it agrees exactly.
        const auto fused_ref = rt_test::reference(out, prompt, 8, tok->stop_ids());
        Sampler greedy(0.0);
        std::vector<int> gen;
        generate(*model, *tok, prompt, 8, greedy, [&](const Piece& p) {
            gen.push_back(p.token);
            return true;
        });
        // Both sides read the same fused codes, so requantization no longer separates them and the
        // greedy ids must be identical, with no tolerance.
        EXPECT_EQ(gen, fused_ref.greedy);
    }
}

TEST(RuntimeFuse, QuantizedRowsStayWithinHalfAStepWithEitherSign) {
    // A group dominated by its negative end and one by its positive end, plus a flat group.
    std::vector<float> w(96);
    for (int i = 0; i < 32; ++i) w[i] = -1.0f + 0.04f * static_cast<float>(i % 9);       // min -1, max -0.68
    for (int i = 32; i < 64; ++i) w[i] = 0.5f - 0.03f * static_cast<float>(i % 7);       // max 0.5
    // Even indices hold 0.25 and odd ones 0, so the group has just two values and its smaller end
    // is exactly zero.
    for (int i = 64; i < 96; ++i) w[i] = (i % 2) ? 0.0f : 0.25f;
    for (const bool bf16 : {true, false}) {
        SCOPED_TRACE(bf16 ? "bf16" : "f16");
        // 96 values of 4 bits fill 12 words of 32 bits, eight codes to a word.
        std::vector<uint32_t> codes(96 * 4 / 32);
        // One scale and one bias for each group of 32 values, so three of each.
        std::vector<uint16_t> s(3), b(3);
        quantize_row(w.data(), 96, 32, 4, bf16, codes.data(), s.data(), b.data());
        // The matrix is a one-row view of the buffers above: it gets raw pointers, so the vectors
        // must stay alive and keep their size until dequantize_row is done.
        QMatrix q;
        q.rows = 1;
        q.cols = 96;
        q.group = 32;
        q.bits = 4;
        q.w = codes.data();
        q.scales = s.data();
        q.biases = b.data();
        // Has to match the flag given to quantize_row, since the 16-bit scales and biases mean
        // different numbers in the two formats.
        q.st = bf16 ? ScaleType::BF16 : ScaleType::F16;
        std::vector<float> back(96);
        dequantize_row(q, 0, back.data());
        auto val = [&](uint16_t h) { return bf16 ? bf16_to_f32(h) : f16_to_f32(h); };
        EXPECT_GT(val(s[0]), 0.0f);  // larger end negative: counts up from it
        EXPECT_LT(val(s[1]), 0.0f);  // larger end positive: counts down from it
        for (int i = 0; i < 96; ++i) {
            // i / 32 picks the group, so value 40 uses scale 1. The absolute value is needed
            // because a scale may be negative.
            const float step = std::fabs(val(s[i / 32]));
            // Half a step for rounding to a code, plus 2% of the value and a tiny constant for
            // keeping scale and bias in 16 bits. For a value of -1 and a step of 0.02 that allows
            // 0.01 + 0.02 = 0.03.
            EXPECT_LE(std::fabs(back[i] - w[i]), step * 0.5f + 0.02f * std::fabs(w[i]) + 1e-6f) << i;
        }
        // Zeros get a tighter limit than the general bound. Splitting a span of 0.25 into 15 steps
        // would allow an error of about 0.008 there, while here 0.001 is the most.
        for (int i = 65; i < 96; i += 2) EXPECT_NEAR(back[i], 0.0f, 1e-3f) << i;
    }
}

TEST(RuntimeFuse, UnusableAdaptersFailWithWhatIsWrong) {
    llm_test::TempDir dir;
    const fs::path base = dir.path() / "base";
    rt_test::write_model(base, 91);
    struct Case {
        std::string adapters;  // options of tiny_lora.py
        std::string edit;      // python run on the adapters folder before fusing
        std::string message;
        // True when NothingToFuse is expected; the other cases must end in LoadError.
        bool nothing = false;
    };
    // The edits each break one thing: an unsupported type, a missing scale, a pair for layer 9
    // that the model doesn't have, and an lora_b replaced by a copy of lora_a so that the shapes
    // don't fit. The quotes in --keys '' make the shell pass an empty argument instead of dropping
    // it.
    const Case cases[] = {
        {"--keys self_attn.q_proj", "c['fine_tune_type']='dora'", "тип дообучения \"dora\" не поддерживается"},
        {"--keys self_attn.q_proj", "del c['lora_parameters']['scale']", "нет числа lora_parameters.scale"},
        {"--keys ''", "", "нет пар lora_a/lora_b", true},
        {"--keys self_attn.q_proj",
         "t=rs(p+'/adapters.safetensors'); t['model.layers.9.self_attn.q_proj.lora_a']=t['model.layers.0.self_attn.q_proj.lora_a'];"
         "t['model.layers.9.self_attn.q_proj.lora_b']=t['model.layers.0.self_attn.q_proj.lora_b']; ws(p+'/adapters.safetensors',t)",
         "слой model.layers.9.self_attn.q_proj из файла дообучения не найден в модели"},
        {"--keys self_attn.q_proj",
         "t=rs(p+'/adapters.safetensors'); t['model.layers.0.self_attn.q_proj.lora_b']=t['model.layers.0.self_attn.q_proj.lora_a'];"
         "ws(p+'/adapters.safetensors',t)",
         "слой model.layers.0.self_attn.q_proj: формы lora_a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const fs::path lora = dir.path() / "adapters", out = dir.path() / "out";
        // The adapter folder is rebuilt for each case, so an edit from the previous one can't leak
        // in. The base model is shared, as the edits touch only the adapters.
        fs::remove_all(lora);
        write_adapters(base, lora, 5, c.adapters);
        if (!c.edit.empty()) {
            const fs::path script = dir.path() / "edit.py";
            // The script gives each edit its tools: c is the adapter config, saved again
            // afterwards, rs reads a safetensors file into name -> (dtype, array) and ws writes
            // one. rs takes the data as float32 whatever dtype is stated, so it suits only F32
            // adapters.
            std::ofstream(script)
                << "import json,sys\nsys.path.insert(0, sys.argv[2])\nimport numpy as np\n"
                   "from tiny_qwen3 import write_safetensors\np=sys.argv[1]\n"
                   "def rs(f):\n"
                   "    import struct\n    raw=open(f,'rb').read(); n=struct.unpack('<Q',raw[:8])[0]; h=json.loads(raw[8:8+n])\n"
                   "    return {k:(v['dtype'],np.frombuffer(raw[8+n+v['data_offsets'][0]:8+n+v['data_offsets'][1]],"
                   "dtype=np.float32).reshape(v['shape'])) for k,v in h.items() if k!='__metadata__'}\n"
                   "ws=write_safetensors\n"
                   "c=json.load(open(p+'/adapter_config.json'))\n"
                << c.edit << "\njson.dump(c,open(p+'/adapter_config.json','w'))\n";
            // The second argument is the tools folder, which the script puts on its import path to
            // find tiny_qwen3.
            rt_test::run(std::string(rt_test::PYTHON) + " " + rt_test::quote(script.string()) + " " +
                         rt_test::quote(lora.string()) + " " + rt_test::quote(rt_test::tool("")));
        }
        try {
            fuse_lora(base, lora, out);
            ADD_FAILURE() << "fused";
        } catch (const NothingToFuse& e) {
            // The exception type is part of what is checked: the right message in the wrong type
            // still fails, here and in the LoadError branch.
            EXPECT_TRUE(c.nothing) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        } catch (const LoadError& e) {
            EXPECT_FALSE(c.nothing) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}
