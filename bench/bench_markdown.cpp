// The answer-text functions on realistic answers of six kinds, at 8 KB and 64 KB, each beside a
// reference doing the same job in the same run:
//   markdown_to_html   beside cmark's HTML renderer
//   strip_markdown     beside cmark's parser collecting the plain text of the document
//   split_into_chunks  beside Qt's sentence boundary finder walking the same text
// A streamed answer is re-rendered whole at every piece, so each figure is the cost of one
// piece at that length. The table at the end checks the targets: every 8 KB case under
// 0.1 ms and no slower than its reference, every 64 KB case at most 9 times its 8 KB time
// (the table reports them; it never fails the run).

#include "core/markdown.h"
#include "core/speech_text.h"

#include <QTextBoundaryFinder>

#include <benchmark/benchmark.h>
#include <cmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// One block of each kind; {n} becomes the block's number so that repeats differ a little.
struct Kind {
    const char *name;
    const char *block;
};

const Kind kKinds[] = {
    {"prose",
     "In my last role I led a small team that rebuilt our billing service ({n}). The old system "
     "had grown over eight years and nobody dared to touch it, so the first thing I did was to "
     "write down what it actually did, not what people thought it did. That alone took three "
     "weeks, but it paid off: we found two features that no customer used and one that was "
     "**silently wrong** for a whole region.\n\n"
     "We then moved one part at a time behind a new interface, kept both versions running side "
     "by side and compared their results every night. When the numbers agreed for a month, we "
     "switched the traffic over. The whole migration took five months, with no outage and no "
     "lost invoice. What I learned is that *patience* is a technical skill too.\n\n"},
    {"lists", "Here are the points I would check first ({n}):\n\n"
              "- **Latency:** measure the 99th percentile, not the mean.\n"
              "- **Throughput:** find the first resource that saturates.\n"
              "- **Errors:** count them by kind and by caller.\n"
              "* Retries with jitter, never in a tight loop.\n"
              "* Timeouts on every call that leaves the process.\n"
              "\u2022 Back-pressure instead of unbounded queues.\n"
              "  - Limits per tenant, so one noisy user cannot starve the rest.\n"
              "- Dashboards that show saturation beside demand.\n\n"
              "And for the team:\n"
              "- one owner per alert\n"
              "- a written runbook\n"
              "- a review after every incident\n\n"},
    {"inline code",
     "Use `std::vector<int>` with `reserve()` before the loop ({n}), then `push_back` each "
     "`value`; call `shrink_to_fit()` only when `size()` is far below `capacity()`. For maps, "
     "`std::unordered_map` with `reserve(n)` avoids the `rehash` cost, and `try_emplace` "
     "avoids a second lookup compared to `find` then `insert`. With `std::string_view` you "
     "pass `const char*` and `std::string` alike, but never store a `string_view` that "
     "outlives its `buffer`. In Python the same idea is `list.append` versus `+=`, and "
     "`collections.deque` when you pop from the front with `popleft()`.\n\n"},
    {"fences", "A first version ({n}):\n\n"
               "```cpp\n"
               "template <typename T>\n"
               "T clamp(T v, T lo, T hi) {\n"
               "    return v < lo ? lo : (v > hi ? hi : v);\n"
               "}\n"
               "```\n\n"
               "And the test:\n\n"
               "```python\n"
               "def test_clamp():\n"
               "    assert clamp(5, 0, 3) == 3 and clamp(-1, 0, 3) == 0\n"
               "    assert 0 <= clamp(2, 0, 3) <= 3\n"
               "```\n\n"
               "```\n"
               "$ make test && ./run --verbose > out.txt\n"
               "```\n\n"},
    {"emphasis",
     "The **short answer** is *yes*, but the **long answer** has a *catch* ({n}): the "
     "**cache** only helps when the *working set* fits, and 3 * 4 = 12 entries are **not** "
     "enough for a *real* load. I would **measure** first, *then* decide, and **never** "
     "tune *blindly*. A ***very*** common mistake is to **cache *everything*** and then "
     "wonder why the *hit rate* is **low**. Keep the **keys** *small*, the **values** "
     "*immutable*, and the **expiry** *explicit*.\n\n"},
    {"german",
     "Gute Frage! \U0001F600 **Kurz gesagt:** Ich würde das Problem ({n}) in drei Schritten "
     "angehen \u2013 und zwar *strukturiert* und mit klaren Prioritäten. Für die Größe der "
     "Daten ist das völlig ausreichend; Übergänge zwischen den Diensten prüfe ich zuerst. "
     "\U0001F680\n\n"
     "- **Analyse:** zuerst verstehe ich die Anforderungen und die `Randbedingungen` \u2705\n"
     "- **Entwurf:** dann skizziere ich eine Lösung, die *einfach* bleibt.\n"
     "- **Umsetzung:** schließlich setze ich sie in kleinen, testbaren Schritten um.\n\n"
     "Damit konnten wir die Laufzeit um **40 %** senken & die Wartbarkeit verbessern. "
     "\u201eWeniger ist mehr\u201c, sagte mein Teamleiter immer. \U0001F44D\n\n"},
};

const int kSizes[] = {8, 64}; // KB of UTF-8

QString make_answer(const Kind &kind, int kb) {
    const QString block = QString::fromUtf8(kind.block);
    QString text;
    for (int n = 1; text.toUtf8().size() < kb * 1024; ++n)
        text += QString(block).replace(QStringLiteral("{n}"), QString::number(n));
    return text;
}

// cmark's parse, then the document's plain text: what stripping the Markdown means to cmark.
std::string cmark_plain_text(const QByteArray &utf8) {
    cmark_node *doc =
        cmark_parse_document(utf8.constData(), static_cast<size_t>(utf8.size()), CMARK_OPT_DEFAULT);
    std::string out;
    out.reserve(static_cast<size_t>(utf8.size()));
    cmark_iter *it = cmark_iter_new(doc);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
        cmark_node *node = cmark_iter_get_node(it);
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_CODE_BLOCK:
            if (ev == CMARK_EVENT_ENTER)
                out += cmark_node_get_literal(node);
            break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
            out += '\n';
            break;
        case CMARK_NODE_PARAGRAPH:
        case CMARK_NODE_ITEM:
            if (ev == CMARK_EVENT_EXIT)
                out += '\n';
            break;
        default:
            break;
        }
    }
    cmark_iter_free(it);
    cmark_node_free(doc);
    return out;
}

// Qt's sentence boundaries over the text, each sentence copied out: the same walk that
// chunking does, by a general-purpose segmenter.
QStringList qt_sentences(const QString &text) {
    QStringList sentences;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Sentence, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() >= 0) {
        sentences << text.mid(start, finder.position() - start);
        start = finder.position();
    }
    return sentences;
}

// CPU time in microseconds of each benchmark by name: the fastest of the repetitions when
// there are several, else the one run. The machine may be shared, and other work only ever
// adds time: CPU time leaves out the waits for a core, the minimum most of the rest.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const bool min = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
            const std::string base = run.run_name.str();
            if (min)
                _micros[base] = run.GetAdjustedCPUTime();
            else if (run.run_type == Run::RT_Iteration && !_micros.count(base))
                _micros[base] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double> &micros() const { return _micros; }

private:
    std::map<std::string, double> _micros;
};

std::string case_name(const char *function, const Kind &kind, int kb) {
    std::string name = std::string(function) + '/' + kind.name + '/' + std::to_string(kb) + "K";
    for (char &c : name)
        if (c == ' ')
            c = '_';
    return name;
}

struct Pair {
    const char *ours;
    const char *reference;
};
const Pair kPairs[] = {
    {"markdown_to_html", "cmark_markdown_to_html"},
    {"strip_markdown", "cmark_plain_text"},
    {"split_into_chunks", "qt_sentence_boundaries"},
};

void register_all() {
    for (const Kind &kind : kKinds) {
        for (int kb : kSizes) {
            const QString text = make_answer(kind, kb);
            const QByteArray utf8 = text.toUtf8();
            const QString speech = zelvora::strip_markdown(text);
            const auto bytes = static_cast<int64_t>(utf8.size());
            auto add = [&](const char *function, std::function<void()> body) {
                benchmark::RegisterBenchmark(case_name(function, kind, kb).c_str(),
                                             [body, bytes](benchmark::State &state) {
                                                 for (auto _ : state)
                                                     body();
                                                 state.SetBytesProcessed(state.iterations() *
                                                                         bytes);
                                             })
                    ->Unit(benchmark::kMicrosecond)
                    ->ComputeStatistics("min", [](const std::vector<double> &v) {
                        return *std::min_element(v.begin(), v.end());
                    });
            };
            add("markdown_to_html",
                [text] { benchmark::DoNotOptimize(zelvora::markdown_to_html(text)); });
            add("cmark_markdown_to_html", [utf8] {
                char *html = cmark_markdown_to_html(
                    utf8.constData(), static_cast<size_t>(utf8.size()), CMARK_OPT_DEFAULT);
                benchmark::DoNotOptimize(html);
                std::free(html);
            });
            add("strip_markdown",
                [text] { benchmark::DoNotOptimize(zelvora::strip_markdown(text)); });
            add("cmark_plain_text", [utf8] { benchmark::DoNotOptimize(cmark_plain_text(utf8)); });
            add("split_into_chunks",
                [speech] { benchmark::DoNotOptimize(zelvora::split_into_chunks(speech)); });
            add("qt_sentence_boundaries",
                [speech] { benchmark::DoNotOptimize(qt_sentences(speech)); });
        }
    }
}

// One line per function and kind: both sizes beside the reference, and whether the targets hold.
void print_summary(const std::map<std::string, double> &us) {
    int missed_count = 0;
    std::printf("\n%-18s %-12s %9s %9s %9s %9s %7s  %s\n", "function", "answer", "8K us", "ref 8K",
                "64K us", "ref 64K", "64K/8K", "targets");
    for (const Pair &pair : kPairs) {
        for (const Kind &kind : kKinds) {
            auto get = [&](const char *f, int kb) {
                const auto it = us.find(case_name(f, kind, kb));
                return it == us.end() ? -1.0 : it->second;
            };
            const double ours8 = get(pair.ours, 8), ref8 = get(pair.reference, 8);
            const double ours64 = get(pair.ours, 64), ref64 = get(pair.reference, 64);
            if (ours8 < 0 || ours64 < 0)
                continue; // filtered out
            const double growth = ours64 / ours8;
            std::string missed;
            if (ours8 >= 100)
                missed += " 8K>=0.1ms";
            if (ref8 >= 0 && ours8 > ref8)
                missed += " slower-than-ref";
            if (growth > 9)
                missed += " 64K>9x";
            missed_count += missed.empty() ? 0 : 1;
            std::printf("%-18s %-12s %9.1f %9.1f %9.1f %9.1f %7.2f  %s\n", pair.ours, kind.name,
                        ours8, ref8, ours64, ref64, growth,
                        missed.empty() ? "met" : ("MISSED:" + missed).c_str());
        }
    }
    if (missed_count == 0)
        std::printf("targets: all met\n");
    else
        std::printf("targets: %d line(s) missed\n", missed_count);
}

} // namespace

int main(int argc, char **argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    print_summary(collector.micros());
    return 0;
}
