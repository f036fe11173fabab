// The local answer engine: a GGUF model through llama.cpp. One generation runs at a time on a
// thread of its own (two at once on a small machine would each run at half the speed);
// questions wait in a short queue, and past it are refused with a reason.

#include "engines/cpu_budget.h"
#include "engines/engine_log.h"
#include "engines/engines.h"
#include "engines/llama_prompt.h"
#include "engines/prompt_cache.h"
#include "engines/step_channel.h"
#include "rules/api.h"
#include "rules/config.h"
#include "rules/prompts.h"
#include "rules/utf8_pieces.h"

#include <ggml-backend.h>
#include <llama.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zelvora::server {

namespace {

// The library's messages, to the service's log (CONT lines, continuations of an INFO line in
// practice, are left out with it).
void on_llama_log(ggml_log_level level, const char *text, void *) {
    engine_log("llama",
               level == GGML_LOG_LEVEL_ERROR  ? EngineLogLevel::Error
               : level == GGML_LOG_LEVEL_WARN ? EngineLogLevel::Warning
                                              : EngineLogLevel::Other,
               text);
}

// The CPU backends ship beside libggml, one per instruction set; ggml picks the best the
// machine runs. Loaded once per process.
void load_backends() {
    static std::once_flag once;
    std::call_once(once, [] {
        llama_log_set(on_llama_log, nullptr);
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&ggml_backend_load_all_from_path), &info) &&
            info.dli_fname)
            ggml_backend_load_all_from_path(
                std::filesystem::path(info.dli_fname).parent_path().string().c_str());
        else
            ggml_backend_load_all();
        llama_backend_init();
    });
}

// Reasons a file is no model, found before llama.cpp reads it.
std::string check_model_file(const std::string &path) {
    if (path.empty())
        return "no model file is configured (llama_model_file)";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return path + ": cannot be read";
    char magic[4] = {};
    in.read(magic, 4);
    if (in.gcount() != 4 || std::memcmp(magic, "GGUF", 4) != 0)
        return path + ": not a GGUF model file";
    return {};
}

struct ModelFree {
    void operator()(llama_model *m) const { llama_model_free(m); }
};
struct ContextFree {
    void operator()(llama_context *c) const { llama_free(c); }
};
struct SamplerFree {
    void operator()(llama_sampler *s) const { llama_sampler_free(s); }
};

struct Job {
    AnswerRequest request;
    std::shared_ptr<StepChannel> channel;
    bool read_ahead = false; // only read the prompt into the context: no answer
};

// The prompt read ahead at load: the program's first settings (interview, medium, German),
// without a question. The first question under them reads only its own words.
AnswerRequest read_ahead_request() {
    AnswerRequest r;
    r.mode = "interview";
    r.length = "medium";
    r.language = "de";
    return r;
}

AnswerStep event(std::string data) {
    return {AnswerStep::Event, std::move(data), 0};
}

class LlamaAnswers : public AnswerEngine {
public:
    LlamaAnswers(const Config &c, std::shared_ptr<CpuBudget> budget)
        : _max_waiting(c.llama_max_waiting)
        , _seed(c.llama_seed ? c.llama_seed : LLAMA_DEFAULT_SEED)
        , _budget(std::move(budget))
        , _threads(c.llama_threads > 0 ? std::min(c.llama_threads, _budget->cores())
                                       : _budget->cores()) {
        load_backends();
        _failure = check_model_file(c.llama_model_file);
        if (_failure.empty())
            load(c);
        if (!_failure.empty()) {
            log_line("ERROR", "the local answer model could not be loaded: " + _failure);
            return;
        }
        // The system prompt is read while nobody waits for it, before the first question.
        _queue.push_back({read_ahead_request(), std::make_shared<StepChannel>(), true});
        _thread = std::thread([this] { serve(); });
    }

    ~LlamaAnswers() override {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
            for (const Job &job : _queue)
                job.channel->cancel();
            if (_current)
                _current->cancel();
        }
        _cv.notify_all();
        if (_thread.joinable())
            _thread.join();
    }

    std::uint64_t tokens_generated() const override { return _tokens_generated; }

    std::unique_ptr<AnswerStream> start(const AnswerRequest &request) override {
        if (!_failure.empty())
            throw Refusal(503, "the local answer model could not be loaded: " + _failure);
        auto channel = std::make_shared<StepChannel>();
        {
            std::lock_guard lock(_mutex);
            std::erase_if(_queue, [](const Job &j) { return j.channel->cancelled(); });
            // The question behind a read-ahead is not kept waiting by it: the read-ahead is the
            // start of its own prompt.
            const auto waiting = std::count_if(_queue.begin(), _queue.end(),
                                               [](const Job &j) { return !j.read_ahead; }) -
                                 (_reading_ahead ? 1 : 0);
            if (std::cmp_greater_equal(waiting, _max_waiting))
                throw Refusal(503, "the local answer model is busy (" + std::to_string(waiting) +
                                       " questions waiting); try again shortly");
            _queue.push_back({request, channel});
        }
        _cv.notify_all();
        // Leaving cancels the generation, or its place in the queue.
        return std::make_unique<ChannelStream>(std::move(channel));
    }

    void read_ahead(const AnswerRequest &request) override {
        if (!_failure.empty())
            return;
        {
            std::lock_guard lock(_mutex);
            if (_stopping)
                return;
            // A question waiting reads its own prompt; an older read-ahead is out of date.
            std::erase_if(_queue, [](const Job &j) { return j.read_ahead; });
            if (!_queue.empty())
                return;
            _queue.push_back({request, std::make_shared<StepChannel>(), true});
        }
        _cv.notify_all();
    }

private:
    void load(const Config &c) {
        llama_model_params mp = llama_model_default_params();
        // Read into the service's own memory, not mapped: a model file cut or replaced in
        // place under a mapping kills the service (SIGBUS) at its next answer.
        mp.load_mode = LLAMA_LOAD_MODE_NONE;
        mp.lazy_mode = LLAMA_LAZY_MODE_OFF;
        clear_engine_error();
        _model.reset(llama_model_load_from_file(c.llama_model_file.c_str(), mp));
        if (!_model) {
            _failure = c.llama_model_file + ": " +
                       (engine_error().empty() ? std::string("llama.cpp could not read it")
                                               : engine_error());
            return;
        }
        // Each read (a batch of the question, a token of the answer) runs on the cores free at
        // that moment (see decode()): the speech engine shares them.
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = static_cast<uint32_t>(c.llama_context_tokens);
        cp.n_batch = std::min<uint32_t>(512, cp.n_ctx);
        cp.n_ubatch = cp.n_batch;
        cp.n_threads = _threads;
        cp.n_threads_batch = _threads;
        cp.no_perf = true;
        clear_engine_error();
        _context.reset(llama_init_from_model(_model.get(), cp));
        if (!_context) {
            _failure = "no context of " + std::to_string(cp.n_ctx) + " tokens: " + engine_error();
            return;
        }
        // A question whose client left stops inside the batch being read, not after it: a
        // long question's prompt is read in a few batches of many seconds each.
        llama_set_abort_callback(_context.get(), &LlamaAnswers::abandoned, this);
        _vocab = llama_model_get_vocab(_model.get());
        _prompt.emplace(_model.get());
        log_line("INFO", "local answer model loaded: " + c.llama_model_file + " (up to " +
                             std::to_string(_threads) + " threads of " +
                             std::to_string(_budget->cores()) + " cores, " +
                             std::to_string(cp.n_ctx) + " tokens of context)");
    }

    // ggml's compute threads ask between the graph's steps whether to stop: the client has
    // left, or the service is shutting down.
    static bool abandoned(void *self) {
        const StepChannel *channel = static_cast<LlamaAnswers *>(self)->_generating.load();
        return (channel && channel->cancelled()) || engine_work_stopping();
    }

    void serve() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(_mutex);
                _cv.wait(lock, [this] { return _stopping || !_queue.empty(); });
                if (_stopping)
                    return;
                job = std::move(_queue.front());
                _queue.pop_front();
                _current = job.channel;
                _reading_ahead = job.read_ahead;
            }
            if (!job.channel->cancelled()) {
                _generating = job.channel.get();
                try {
                    generate(job.request, *job.channel, job.read_ahead);
                } catch (const Refusal &r) {
                    job.channel->push({}, true, r);
                } catch (const std::exception &e) { // the engine's own trouble: this answer only
                    log_line("ERROR", std::string("local answer failed: ") + e.what());
                    job.channel->push({}, true, Refusal(500, "the local answer model failed"));
                }
                _generating = nullptr;
            }
            std::lock_guard lock(_mutex);
            _current.reset();
            _reading_ahead = false;
        }
    }

    void generate(const AnswerRequest &request, StepChannel &channel, bool read_ahead = false) {
        // From the question's first batch to the answer's last token, interim transcripts
        // don't take the cores between two of its reads.
        const CpuBudget::Foreground answering(*_budget);
        const int n_ctx = static_cast<int>(llama_n_ctx(_context.get()));
        LlamaPrompt::Fitted fitted = _prompt->fit(request, n_ctx);
        if (fitted.turns_left_out > 0 || fitted.background_kept < fitted.background_chars)
            log_line("INFO", "local answer: " + std::to_string(fitted.turns_left_out) +
                                 " earlier turns left out, " +
                                 std::to_string(fitted.background_kept) + " of " +
                                 std::to_string(fitted.background_chars) +
                                 " background characters kept to fit the model's context");
        std::vector<llama_token> tokens = std::move(fitted.tokens);
        const auto started = std::chrono::steady_clock::now();
        const std::size_t reused = keep_common_prefix(tokens);
        const int batch = static_cast<int>(llama_n_batch(_context.get()));
        for (std::size_t at = reused; at < tokens.size(); at += static_cast<std::size_t>(batch)) {
            const int n = std::min<int>(batch, static_cast<int>(tokens.size() - at));
            const bool read = decode(tokens.data() + at, n);
            if (channel.cancelled()) { // a stopped read leaves nothing half-read in the context
                using ms = std::chrono::milliseconds;
                log_line("INFO", "local answer stopped while reading the question (" +
                                     std::to_string(at - reused) + " of " +
                                     std::to_string(tokens.size() - reused) + " tokens read in " +
                                     std::to_string(std::chrono::duration_cast<ms>(
                                                        std::chrono::steady_clock::now() - started)
                                                        .count()) +
                                     " ms): its client left");
                return;
            }
            if (!read)
                throw Refusal(500, "the local answer model failed on the question");
        }
        const auto read = std::chrono::steady_clock::now();
        using ms = std::chrono::milliseconds;
        if (read_ahead) {
            log_line("INFO",
                     "local answer: the " + request.mode + " prompt read ahead (" +
                         std::to_string(tokens.size()) + " tokens in " +
                         std::to_string(std::chrono::duration_cast<ms>(read - started).count()) +
                         " ms)");
            return;
        }
        std::unique_ptr<llama_sampler, SamplerFree> sampler(sampler_chain());
        const int limit =
            std::min(max_tokens(request.length), n_ctx - static_cast<int>(tokens.size()));
        std::string pending; // bytes of a character not yet whole
        int produced = 0;
        for (; produced < limit; ++produced) {
            if (channel.cancelled()) {
                log_line("INFO", "local answer stopped after " + std::to_string(produced) +
                                     " tokens: its client left");
                return;
            }
            llama_token token = llama_sampler_sample(sampler.get(), _context.get(), -1);
            if (llama_vocab_is_eog(_vocab, token))
                break;
            ++_tokens_generated;
            char piece[256];
            const int n = llama_token_to_piece(_vocab, token, piece, sizeof piece, 0, false);
            if (n > 0)
                pending.append(piece, static_cast<std::size_t>(n));
            if (std::string text = take_whole_characters(pending, false); !text.empty())
                channel.push({event(delta_event(text))});
            if (!decode(&token, 1)) {
                if (!channel.cancelled()) // else no one is there to see the cut
                    channel.push({{AnswerStep::Break, {}, 0}}, true); // the program sees a cut
                return;
            }
        }
        std::vector<AnswerStep> tail;
        if (std::string text = take_whole_characters(pending, true); !text.empty())
            tail.push_back(event(delta_event(text)));
        // The context, not the length, ended the answer: it is no whole answer.
        if (produced == limit && limit < max_tokens(request.length))
            tail.push_back(event(error_event("context_full",
                                             "the answer was cut off: the local answer model's "
                                             "context is full")));
        else
            tail.push_back(event(stop_event()));
        channel.push(std::move(tail), true);
        log_line("INFO",
                 "local answer: " + std::to_string(tokens.size() - reused) +
                     " question tokens read (" + std::to_string(reused) + " kept) in " +
                     std::to_string(std::chrono::duration_cast<ms>(read - started).count()) +
                     " ms, " + std::to_string(produced) + " tokens written in " +
                     std::to_string(
                         std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - read)
                             .count()) +
                     " ms");
    }

    // The context keeps what it last read: a question under the same prompt (the same mode,
    // length and language) reads only what differs, and a conversation whose oldest turn slid
    // out keeps the later turns, moved down (prompt_cache.h). Returns how many tokens are
    // kept; at least the last one is read again, for its logits.
    std::size_t keep_common_prefix(const std::vector<llama_token> &tokens) {
        CacheReuse plan = plan_reuse(_in_context, tokens);
        llama_memory_t memory = llama_get_memory(_context.get());
        if (plan.moved > 0 && !llama_memory_can_shift(memory))
            plan.moved = plan.moved_from = 0;
        const auto at = [](std::size_t i) { return static_cast<llama_pos>(i); };
        bool kept =
            plan.prefix > 0 &&
            llama_memory_seq_rm(
                memory, 0,
                at(plan.kept() == plan.prefix ? plan.prefix : plan.moved_from + plan.moved), -1);
        if (kept && plan.moved > 0) {
            kept = llama_memory_seq_rm(memory, 0, at(plan.prefix), at(plan.moved_from));
            if (kept)
                llama_memory_seq_add(memory, 0, at(plan.moved_from),
                                     at(plan.moved_from + plan.moved),
                                     -at(plan.moved_from - plan.prefix));
        }
        if (!kept) {
            llama_memory_clear(memory, true);
            _in_context.clear();
            return 0;
        }
        if (plan.moved > 0) {
            _in_context.erase(_in_context.begin() + static_cast<std::ptrdiff_t>(plan.prefix),
                              _in_context.begin() + static_cast<std::ptrdiff_t>(plan.moved_from));
            log_line("INFO", "local answer: " + std::to_string(plan.moved) +
                                 " tokens of the conversation kept, moved " +
                                 std::to_string(plan.moved_from - plan.prefix) +
                                 " places down past the turns left out");
        }
        _in_context.resize(plan.kept());
        return plan.kept();
    }

    // Reads tokens into the context on the cores free now (it waits for one); a failure
    // leaves the context empty, so nothing half-read is kept.
    bool decode(llama_token *tokens, int n) {
        const CpuBudget::Lease cores = _budget->take(_threads);
        llama_set_n_threads(_context.get(), cores.threads(), cores.threads());
        if (llama_decode(_context.get(), llama_batch_get_one(tokens, n)) == 0) {
            _in_context.insert(_in_context.end(), tokens, tokens + n);
            return true;
        }
        llama_memory_clear(llama_get_memory(_context.get()), true);
        _in_context.clear();
        return false;
    }

    llama_sampler *sampler_chain() const {
        llama_sampler_chain_params p = llama_sampler_chain_default_params();
        p.no_perf = true;
        llama_sampler *chain = llama_sampler_chain_init(p);
        llama_sampler_chain_add(chain, llama_sampler_init_top_k(40));
        llama_sampler_chain_add(chain, llama_sampler_init_top_p(0.9f, 1));
        llama_sampler_chain_add(chain, llama_sampler_init_temp(0.7f));
        llama_sampler_chain_add(chain, llama_sampler_init_dist(_seed));
        return chain;
    }

    const int _max_waiting;
    const uint32_t _seed;
    const std::shared_ptr<CpuBudget> _budget;
    const int _threads;   // the most a read runs on
    std::string _failure; // why no answer can be given; empty when the model is loaded
    std::unique_ptr<llama_model, ModelFree> _model;
    std::unique_ptr<llama_context, ContextFree> _context;
    const llama_vocab *_vocab = nullptr;
    std::optional<LlamaPrompt> _prompt;
    std::vector<llama_token> _in_context; // what the context holds, in order (serve() only)
    std::atomic<std::uint64_t> _tokens_generated{0};

    std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<Job> _queue;
    std::shared_ptr<StepChannel> _current;
    bool _reading_ahead = false; // _current is the prompt read ahead
    // The answer being generated, for the abort callback (set and cleared by serve() only).
    std::atomic<const StepChannel *> _generating{nullptr};
    bool _stopping = false;
    std::thread _thread;
};

} // namespace

std::unique_ptr<AnswerEngine> make_llama_answers(const Config &config,
                                                 std::shared_ptr<CpuBudget> budget) {
    if (!budget)
        budget = std::make_shared<CpuBudget>(usable_cpus());
    return std::make_unique<LlamaAnswers>(config, std::move(budget));
}

} // namespace zelvora::server
