// markdown_to_html on a realistic 8 KB answer, beside cmark's HTML renderer on the same text.
// A streaming answer is re-rendered whole at every piece, so this is the per-piece cost.

#include "core/markdown.h"

#include <benchmark/benchmark.h>
#include <cmark.h>

#include <cstdlib>

namespace {

QString realistic_answer() {
    const QString block = QStringLiteral(
        "Gute Frage! **Kurz gesagt:** Ich würde das Problem in drei Schritten angehen, "
        "und zwar *strukturiert* und mit klaren Prioritäten.\n\n"
        "- **Analyse:** zuerst verstehe ich die Anforderungen und die `Randbedingungen`.\n"
        "- **Entwurf:** dann skizziere ich eine Lösung, die *einfach* bleibt.\n"
        "- **Umsetzung:** schließlich setze ich sie in kleinen, testbaren Schritten um.\n\n"
        "Ein Beispiel aus meinem letzten Projekt:\n\n"
        "```python\n"
        "def merge(a, b):\n"
        "    result = []\n"
        "    while a and b:\n"
        "        result.append(a.pop(0) if a[0] < b[0] else b.pop(0))\n"
        "    return result + a + b\n"
        "```\n\n"
        "Damit konnten wir die Laufzeit um **40 %** senken & die Wartbarkeit verbessern. "
        "Wichtig war mir dabei, dass das Team *jeden* Schritt nachvollziehen konnte.\n\n");
    QString text;
    while (text.toUtf8().size() < 8 * 1024)
        text += block;
    return text;
}

const QString &answer() {
    static const QString a = realistic_answer();
    return a;
}

void BM_markdown_to_html(benchmark::State &state) {
    const QString &text = answer();
    for (auto _ : state)
        benchmark::DoNotOptimize(zelvora::markdown_to_html(text));
    state.SetBytesProcessed(state.iterations() * text.toUtf8().size());
}
BENCHMARK(BM_markdown_to_html)->Unit(benchmark::kMicrosecond);

void BM_cmark_markdown_to_html(benchmark::State &state) {
    const QByteArray utf8 = answer().toUtf8();
    for (auto _ : state) {
        char *html = cmark_markdown_to_html(utf8.constData(), static_cast<size_t>(utf8.size()),
                                            CMARK_OPT_DEFAULT);
        benchmark::DoNotOptimize(html);
        std::free(html);
    }
    state.SetBytesProcessed(state.iterations() * utf8.size());
}
BENCHMARK(BM_cmark_markdown_to_html)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
