// Goals: writing and reading the binary form of an object with 10,000 list
// entries and 10,000 two-alternative unions takes at most 3x protobuf's time
// for the same message. Equality (two encodings) is timed so that callers
// see what operator== costs. XML of the same object, and of the sessions
// module's list with 10,000 session links: xml2yang at most 3x libxml2 parsing
// with a tree walk, yang2xml at most 2x QXmlStreamWriter writing the same
// elements. Qt's reader alone (what xml2yang stands on) is shown beside
// libxml2 and beside xml2yang, without a goal. Parsing a body of 10,000 or
// 80,000 distinct names takes at most 1.5x the time of the same body with one
// name (the time per byte is printed for each).
#include "bulk.pb.h"
#include "common/RatioReporter.h"
#include "common/Repetitions.h"
#include "qmx/model/YangStream.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/sks.h"
#include "qmx/model/gen/testmodel.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

namespace {

constexpr int kEntries = 10000;

// Built once, on first use, and then shared by the binary, equality and XML benchmarks. Odd
// entries hold a number and even ones a text: entry 3 is "entry-3" with 3, entry 4 is "entry-4"
// with "text-4". protoObject follows the same rule, and the two must change together or the ratio
// compares different contents.
const ytest::Bulk& yangObject() {
    static const ytest::Bulk bulk = [] {
        ytest::Bulk b;
        QList<ytest::Bulk::Item> items;
        for (int i = 0; i < kEntries; ++i) {
            ytest::Bulk::Item item;
            item.setName(QStringLiteral("entry-%1").arg(i));
            qmx::Union<quint32, QString> u;
            if (i % 2)
                u.set<0>(quint32(i));
            else
                u.set<1>(QStringLiteral("text-%1").arg(i));
            item.setMixed(u);
            items.append(item);
        }
        b.setItems(items);
        return b;
    }();
    return bulk;
}

const yangbench::Bulk& protoObject() {
    static const yangbench::Bulk bulk = [] {
        yangbench::Bulk b;
        for (int i = 0; i < kEntries; ++i) {
            auto* item = b.add_item();
            item->set_name("entry-" + std::to_string(i));
            if (i % 2)
                item->set_number(i);
            else
                item->set_text("text-" + std::to_string(i));
        }
        return b;
    }();
    return bulk;
}

void Yang_WriteRead(benchmark::State& state) {
    const ytest::Bulk& object = yangObject();
    for (auto _ : state) {
        // A new, empty buffer for each pass, so its growth is part of the time, as it is for the
        // std::string on the protobuf side.
        QByteArray bytes;
        {
            // The inner scope ends the writing stream before the same buffer is opened for
            // reading.
            QDataStream out(&bytes, QIODevice::WriteOnly);
            qmx::yang2stream(object, out);
        }
        ytest::Bulk back;
        QDataStream in(bytes);
        if (!qmx::stream2yang(in, back)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(back);
    }
}

void Proto_SerializeParse(benchmark::State& state) {
    const yangbench::Bulk& object = protoObject();
    for (auto _ : state) {
        std::string bytes;
        object.SerializeToString(&bytes);
        yangbench::Bulk back;
        if (!back.ParseFromString(bytes)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(back);
    }
}

void Yang_Equality(benchmark::State& state) {
    const ytest::Bulk& object = yangObject();
    // Equal operands leave no early difference at which a comparison could stop, so this times a
    // comparison of the whole object.
    const ytest::Bulk copy = object;
    for (auto _ : state) benchmark::DoNotOptimize(object == copy);
}

// The document comes from yang2xml itself, and the same bytes go to xml2yang, libxml2 and Qt's
// reader, so the ratios compare work on identical input.
const QByteArray& xmlDocument() {
    static const QByteArray doc = qmx::yang2xml(ytest::namespaceUri, "bulk", yangObject());
    return doc;
}

void Yang_XmlRead(benchmark::State& state) {
    const QByteArray& doc = xmlDocument();
    {
        // One full round trip before the timing starts. The comparison with the source object
        // would add its own cost to each pass, so the timed loop checks the return value only. An
        // error set here keeps the loop from running at all.
        ytest::Bulk back;
        if (!qmx::xml2yang(ytest::namespaceUri, "bulk", doc, back) || back != yangObject())
            state.SkipWithError("the document does not read back as written");
    }
    for (auto _ : state) {
        ytest::Bulk back;
        if (!qmx::xml2yang(ytest::namespaceUri, "bulk", doc, back)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(back);
    }
}

// Each leaf's text and every attribute taken, as the model's reader takes them: a
// container's text (all of its subtree's) is never asked for.
size_t walk(xmlNode* node) {
    // Counts elements, which gives the caller a result that depends on the whole tree. For the
    // layout Qt_XmlWrite produces that is 1 bulk + 10,000 x (item, name, mixed) = 30,001. A null
    // node gives 0.
    size_t n = 0;
    for (xmlNode* c = node; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        ++n;
        bool leaf = true;
        // Stops at the first child that is an element; text and comment children leave the node a
        // leaf.
        for (xmlNode* k = c->children; k && leaf; k = k->next) leaf = k->type != XML_ELEMENT_NODE;
        if (leaf) {
            // libxml2 returns a newly allocated string that the caller owns, so each one is freed
            // here, and the cost of taking the text as a string is in the measurement.
            xmlChar* text = xmlNodeListGetString(c->doc, c->children, 1);
            xmlFree(text);
        }
        for (xmlAttr* a = c->properties; a; a = a->next) {
            xmlChar* value = xmlNodeListGetString(c->doc, a->children, 1);
            xmlFree(value);
        }
        // The loop moves along siblings and the recursion goes down one level, so the stack grows
        // with the depth of the document and not with its 10,000 entries.
        if (!leaf) n += walk(c->children);
    }
    return n;
}

void libxml2ReadWalk(benchmark::State& state, const QByteArray& doc) {
    for (auto _ : state) {
        // XML_PARSE_NONET forbids network access while parsing. The tree is freed inside the loop,
        // so its release is timed, just as the destructor of the object read is in Yang_XmlRead.
        xmlDocPtr d = xmlReadMemory(doc.constData(), doc.size(), "doc.xml", nullptr, XML_PARSE_NONET);
        benchmark::DoNotOptimize(walk(xmlDocGetRootElement(d)));
        xmlFreeDoc(d);
    }
}

void Libxml2_ReadWalk(benchmark::State& state) { libxml2ReadWalk(state, xmlDocument()); }

// Qt's reader alone: every token read, each name, text and attribute taken as a string.
void qtStreamRead(benchmark::State& state, const QByteArray& doc) {
    for (auto _ : state) {
        QXmlStreamReader r(doc);
        // With namespaces on, name() is the local name without a prefix. atEnd() also turns true
        // on a parse error, so the loop below ends on malformed input too.
        r.setNamespaceProcessing(true);
        size_t n = 0;
        while (!r.atEnd()) {
            switch (r.readNext()) {
            case QXmlStreamReader::StartElement: {
                n += r.name().toString().size();
                const QXmlStreamAttributes attributes = r.attributes();
                for (const QXmlStreamAttribute& a : attributes) n += a.value().toString().size();
                break;
            }
            case QXmlStreamReader::Characters: n += r.text().toString().size(); break;
            default: break;
            }
        }
        benchmark::DoNotOptimize(n);
    }
}

void Qt_XmlStreamRead(benchmark::State& state) { qtStreamRead(state, xmlDocument()); }

// Loads the XmlDocument without filling a model object. It is in no pair in main, so its time is
// printed without a ratio, to be read beside Yang_XmlRead.
void Yang_XmlLoad(benchmark::State& state) {
    const QByteArray& doc = xmlDocument();
    for (auto _ : state) {
        qmx::XmlDocument d;
        if (!d.loadXml(doc)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(d);
    }
}

void Yang_XmlWrite(benchmark::State& state) {
    const ytest::Bulk& object = yangObject();
    for (auto _ : state) benchmark::DoNotOptimize(qmx::yang2xml(ytest::namespaceUri, "bulk", object));
}

void Qt_XmlWrite(benchmark::State& state) {
    const ytest::Bulk& object = yangObject();
    for (auto _ : state) {
        QByteArray out;
        QXmlStreamWriter w(&out);
        w.setCodec("UTF-8");
        w.writeStartDocument();
        w.writeStartElement("bulk");
        // Called after writeStartElement, the declaration lands on the element just opened, here
        // bulk; the children inherit it and need none of their own.
        w.writeDefaultNamespace(ytest::namespaceUri);
        for (const auto& item : object.getItems()) {
            w.writeStartElement("item");
            w.writeTextElement("name", item.getName());
            const auto& u = item.getMixed();
            // Index 0 is the number and index 1 the text, as yangObject sets them: entry 1 gives
            // the text "1", entry 2 gives "text-2".
            w.writeTextElement("mixed", u.is(0) ? QString::number(u.get<0>()) : u.get<1>());
            w.writeEndElement();
        }
        w.writeEndElement();
        w.writeEndDocument();
        benchmark::DoNotOptimize(out);
    }
}

// The sessions module's list as the service answers it: 10,000 session links.
const sks::Sessions& sessions() {
    // Only links are set, no session contents, so each entry comes down to one URI, for example
    // one ending in "session-element:[42]".
    static const sks::Sessions all = [] {
        QList<qmx::YangLink> links;
        for (int i = 0; i < kEntries; ++i)
            links.append(qmx::YangLink(QStringLiteral("/skarn-sessions/sessions/session-element:[%1]").arg(i)));
        sks::Sessions s;
        s.setSessionElementLinks(links);
        return s;
    }();
    return all;
}

const QByteArray& sessionsDocument() {
    static const QByteArray doc = qmx::yang2xml(sks::namespaceUri, "sessions", sessions());
    return doc;
}

void Yang_SessionsXmlRead(benchmark::State& state) {
    const QByteArray& doc = sessionsDocument();
    {
        // The same untimed round trip as in Yang_XmlRead, here for links.
        sks::Sessions back;
        if (!qmx::xml2yang(sks::namespaceUri, "sessions", doc, back) || back != sessions())
            state.SkipWithError("the document does not read back as written");
    }
    for (auto _ : state) {
        sks::Sessions back;
        if (!qmx::xml2yang(sks::namespaceUri, "sessions", doc, back)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(back);
    }
}

void Libxml2_SessionsReadWalk(benchmark::State& state) { libxml2ReadWalk(state, sessionsDocument()); }
void Qt_SessionsStreamRead(benchmark::State& state) { qtStreamRead(state, sessionsDocument()); }

void Yang_SessionsXmlWrite(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qmx::yang2xml(sks::namespaceUri, "sessions", sessions()));
}

void Qt_SessionsXmlWrite(benchmark::State& state) {
    const sks::Sessions& object = sessions();
    for (auto _ : state) {
        QByteArray out;
        QXmlStreamWriter w(&out);
        w.setCodec("UTF-8");
        w.writeStartDocument();
        w.writeStartElement("sessions");
        w.writeDefaultNamespace(sks::namespaceUri);
        for (const qmx::YangLink& link : object.getSessionElementLinks()) {
            // A link is an element without text whose URI is in the href attribute, so this list
            // exercises attributes where the test entries exercise text.
            w.writeStartElement("session-element-link");
            w.writeAttribute("href", link.getUri());
            w.writeEndElement();
        }
        w.writeEndElement();
        w.writeEndDocument();
        benchmark::DoNotOptimize(out);
    }
}

// Parsing a body of N elements that all have distinct names, beside a body of
// the same size whose N elements share one name: the time per byte stays the
// same as names grow in number (they are found by hash, not by a scan).
QByteArray namesBody(int count, bool distinct) {
    QByteArray doc = "<bulk xmlns=\"" + ytest::namespaceUri.toUtf8() + "\">";
    for (int i = 0; i < count; ++i) {
        // Padding to six digits gives all names the same length, so the distinct body and the
        // one-name body have equal size: 42 becomes "e000042", and with one name each element is
        // "e000000". The letter is needed because an XML name cannot start with a digit. From
        // 1,000,001 elements on, the numbers would outgrow the padding and the sizes would differ.
        const QByteArray name = "e" + QByteArray::number(distinct ? i : 0).rightJustified(6, '0');
        // Each element takes 9 + 1 + 10 = 20 bytes, so 10,000 of them make 200,000 bytes plus the
        // root's tags.
        doc += "<" + name + ">1</" + name + ">";
    }
    return doc + "</bulk>";
}

// The count comes from the Arg given at registration, and the body is built before the timing
// starts.
void parseBody(benchmark::State& state, bool distinct) {
    const QByteArray doc = namesBody(int(state.range(0)), distinct);
    for (auto _ : state) {
        qmx::XmlDocument d;
        if (!d.loadXml(doc)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(d);
    }
    // The flags multiply the size by the iterations, divide by the elapsed time and invert the
    // result, which gives seconds per byte. A body of 200,000 bytes parsed in 2 ms is 100,000,000
    // bytes per second, shown as 10 ns.
    state.counters["time/byte"] = benchmark::Counter(double(doc.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                               benchmark::Counter::kInvert);
}

void Yang_XmlParseDistinctNames(benchmark::State& state) { parseBody(state, true); }
void Yang_XmlParseOneName(benchmark::State& state) { parseBody(state, false); }

BENCHMARK(Yang_WriteRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Proto_SerializeParse)->Unit(benchmark::kMillisecond);
BENCHMARK(Yang_Equality)->Unit(benchmark::kMillisecond);
BENCHMARK(Yang_XmlRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Libxml2_ReadWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(Qt_XmlStreamRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Yang_XmlLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(Yang_XmlWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Qt_XmlWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Yang_SessionsXmlRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Libxml2_SessionsReadWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(Qt_SessionsStreamRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Yang_SessionsXmlWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Qt_SessionsXmlWrite)->Unit(benchmark::kMillisecond);
// The library appends each Arg to the name, as in "Yang_XmlParseDistinctNames/10000". The pairs in
// main spell out that full name, so a changed count has to be changed there too.
BENCHMARK(Yang_XmlParseDistinctNames)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(Yang_XmlParseOneName)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    initializeInterleaved(argc, argv);
    // Each pair names the measured benchmark, the one it is divided by, a label and the highest
    // ratio allowed; 0 marks a pair shown without a goal. The names are plain strings that must
    // match the registered ones, and one benchmark may stand in several pairs.
    tolqbench::RatioReporter reporter(std::vector<tolqbench::RatioPair>{
        {"Yang_WriteRead", "Proto_SerializeParse", "binary write+read, 10,000 entries", 3},
        {"Yang_XmlRead", "Libxml2_ReadWalk", "xml2yang, 10,000 test entries", 3},
        {"Qt_XmlStreamRead", "Libxml2_ReadWalk", "bare QXmlStreamReader, test entries", 0},
        {"Yang_XmlRead", "Qt_XmlStreamRead", "xml2yang over bare QXmlStreamReader", 0},
        {"Yang_XmlWrite", "Qt_XmlWrite", "yang2xml, 10,000 test entries", 2},
        {"Yang_SessionsXmlRead", "Libxml2_SessionsReadWalk", "xml2yang, 10,000 session links", 3},
        {"Qt_SessionsStreamRead", "Libxml2_SessionsReadWalk", "bare QXmlStreamReader, session links", 0},
        {"Yang_SessionsXmlRead", "Qt_SessionsStreamRead", "xml2yang sessions over bare reader", 0},
        {"Yang_SessionsXmlWrite", "Qt_SessionsXmlWrite", "yang2xml, 10,000 session links", 2},
        {"Yang_XmlParseDistinctNames/10000", "Yang_XmlParseOneName/10000", "parse, 10,000 distinct names", 1.5},
        {"Yang_XmlParseDistinctNames/80000", "Yang_XmlParseOneName/80000", "parse, 80,000 distinct names", 1.5}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
