// Goals: writing and reading the binary form of an object with 10,000 list
// entries and 10,000 two-alternative unions takes at most 3x protobuf's time
// for the same message. Equality (two encodings) is timed so that callers
// see what operator== costs. XML of the same object: xml2yang at most 3x
// libxml2 parsing with a tree walk, yang2xml at most 2x QXmlStreamWriter
// writing the same elements.
#include "bulk.pb.h"
#include "common/RatioReporter.h"
#include "qmx/model/YangStream.h"
#include "qmx/model/YangXml.h"
#include "qmx/model/gen/testmodel.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

namespace {

constexpr int kEntries = 10000;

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
        QByteArray bytes;
        {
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
    const ytest::Bulk copy = object;
    for (auto _ : state) benchmark::DoNotOptimize(object == copy);
}

const QByteArray& xmlDocument() {
    static const QByteArray doc = qmx::yang2xml(ytest::namespaceUri, "bulk", yangObject());
    return doc;
}

void Yang_XmlRead(benchmark::State& state) {
    const QByteArray& doc = xmlDocument();
    {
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

size_t walk(xmlNode* node) {
    size_t n = 0;
    for (xmlNode* c = node; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            ++n;
            xmlChar* text = xmlNodeGetContent(c);
            xmlFree(text);
        }
        n += walk(c->children);
    }
    return n;
}

void Libxml2_ReadWalk(benchmark::State& state) {
    const QByteArray& doc = xmlDocument();
    for (auto _ : state) {
        xmlDocPtr d = xmlReadMemory(doc.constData(), doc.size(), "bulk.xml", nullptr, XML_PARSE_NONET);
        benchmark::DoNotOptimize(walk(xmlDocGetRootElement(d)));
        xmlFreeDoc(d);
    }
}

// Qt's reader alone, every token read and each name and text taken as a string.
void Qt_XmlStreamRead(benchmark::State& state) {
    const QByteArray& doc = xmlDocument();
    for (auto _ : state) {
        QXmlStreamReader r(doc);
        r.setNamespaceProcessing(true);
        size_t n = 0;
        while (!r.atEnd()) {
            switch (r.readNext()) {
            case QXmlStreamReader::StartElement: n += r.name().toString().size(); break;
            case QXmlStreamReader::Characters: n += r.text().toString().size(); break;
            default: break;
            }
        }
        benchmark::DoNotOptimize(n);
    }
}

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
        w.writeDefaultNamespace(ytest::namespaceUri);
        for (const auto& item : object.getItems()) {
            w.writeStartElement("item");
            w.writeTextElement("name", item.getName());
            const auto& u = item.getMixed();
            w.writeTextElement("mixed", u.is(0) ? QString::number(u.get<0>()) : u.get<1>());
            w.writeEndElement();
        }
        w.writeEndElement();
        w.writeEndDocument();
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(Yang_WriteRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Proto_SerializeParse)->Unit(benchmark::kMillisecond);
BENCHMARK(Yang_Equality)->Unit(benchmark::kMillisecond);
BENCHMARK(Yang_XmlRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Libxml2_ReadWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(Qt_XmlStreamRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Yang_XmlLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(Yang_XmlWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Qt_XmlWrite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tolqbench::RatioReporter reporter(
        std::vector<std::pair<std::string, std::string>>{{"Yang_WriteRead", "Proto_SerializeParse"},
                                                         {"Yang_XmlRead", "Libxml2_ReadWalk"},
                                                         {"Yang_XmlWrite", "Qt_XmlWrite"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
