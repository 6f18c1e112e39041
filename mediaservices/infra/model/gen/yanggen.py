#!/usr/bin/env python3
"""Generates the data-model classes of one module from its table file.

Usage: yanggen.py TABLE OUTDIR

Writes OUTDIR/qmx/model/gen/<stem>.h, OUTDIR/<stem>.cpp, the class list
OUTDIR/<stem>.classes and the XML Schema OUTDIR/<stem>.xsd.
The table is JSON; see docs/mediaservices-model.md for its keys.
"""
import json
import os
import sys

SCALARS = {"bool", "quint8", "quint16", "qint32", "quint32", "quint64", "QString", "QByteArray",
           "qmx::CommonName"}
KINDS_TYPE = {"choice": "Choice", "case": "Case", "grouping": "Grouping"}


def xsd_to_pcre(p):
    """An XML Schema pattern as the same test in Perl syntax: "." leaves out
    both line ends, "^" and "$" are plain characters (the caller anchors)."""
    out, i, in_class = [], 0, False
    while i < len(p):
        ch = p[i]
        if ch == "\\" and i + 1 < len(p):
            out.append(p[i:i + 2])
            i += 2
            continue
        if in_class:
            if ch == "]":
                in_class = False
            out.append(ch)
        elif ch == "[":
            in_class = True
            out.append(ch)
            # A leading "^" negates; a "]" right after the opening is literal in neither syntax.
        elif ch == ".":
            out.append("[^\\n\\r]")
        elif ch in "^$":
            out.append("\\" + ch)
        else:
            out.append(ch)
        i += 1
    return "".join(out)


class Gen:
    def __init__(self, table, stem):
        self.t = table
        self.stem = stem
        self.ns = table["namespace"]
        self.uri = table["namespaceUri"]
        self.module = table["module"]
        self.h = []
        self.c = []
        self.enums = []  # (qualified C++ name, [(cpp, yang)])
        self.classes = []  # qualified names for the class list
        self.rpcs = []  # (qualified RPC class, yang name)
        self.nodes = []  # the node constants and enumeration tables, for the cross-check

    # ---- helpers
    @staticmethod
    def values(conf):
        out = []
        for v in conf:
            if isinstance(v, list):
                out.append((v[0], v[1]))
            else:
                out.append((v.upper().replace("-", "_"), v))
        return out

    def field_type(self, f):
        k = f["kind"]
        if k == "leaf":
            return f["type"]
        if k == "restricted":
            return "qmx::YangPrType<%s, %s>" % (f["type"], f["checker"])
        if k == "optional":
            inner = f["type"]
            if "checker" in f:
                inner = "qmx::YangPrType<%s, %s>" % (inner, f["checker"])
            return "qmx::YangNullable<%s>" % inner
        if k == "empty":
            return "bool"
        if k == "link":
            return "qmx::YangNullable<qmx::YangLink>"
        if k == "link-list":
            return "QList<qmx::YangLink>"
        if k in ("leaf-list", "list"):
            return "QList<%s>" % f["type"]
        if k in ("container", "grouping", "choice"):
            return f["type"]
        if k == "union":
            u = "qmx::Union<%s>" % ", ".join(f["types"])
            if "checker" in f:
                return "qmx::YangPrType<%s, %s>" % (u, f["checker"])
            return u
        raise SystemExit("unknown field kind %s" % k)

    def value_type(self, f):
        """The type the accessors hand out."""
        k = f["kind"]
        if k in ("restricted",):
            return f["type"]
        if k == "optional":
            return f["type"]
        if k == "link":
            return "qmx::YangLink"
        if k == "union":
            return "qmx::Union<%s>" % ", ".join(f["types"])
        return self.field_type(f)

    def member(self, f):
        return "_" + f["accessor"][0].lower() + f["accessor"][1:]

    # ---- enums
    def emit_enum(self, name, conf, ind, static, qual):
        vals = self.values(conf)
        # A fixed underlying type: numbers outside the table are stored as they come.
        self.h.append("%senum %s : qint32 { %s };" % (ind, name, ", ".join("%s = %d" % (c, i) for i, (c, _) in enumerate(vals))))
        st = "static " if static else ""
        self.h.append("%s%sbool toString%s(%s value, QString& text);" % (ind, st, name, name))
        self.h.append("%s%sbool fromString%s(const QString& text, %s& value);" % (ind, st, name, name))
        self.h.append("%sstruct %sPr {" % (ind, name))
        self.h.append("%s    static bool check(%s value) { return qmx::enumContains(value); }" % (ind, name))
        self.h.append("%s};" % ind)
        q = qual + name
        self.enums.append((q, vals))
        self.nodes.append("enum %s %s" % (q, " | ".join(y for _, y in vals)))
        prefix = qual if static else self.ns + "::"
        self.c.append("bool %stoString%s(%s value, QString& text) { return qmx::enumToString(value, text); }" %
                      (prefix, name, q))
        self.c.append("bool %sfromString%s(const QString& text, %s& value) { return qmx::enumFromString(text, value); }"
                      % (prefix, name, q))

    # ---- classes
    def emit_class(self, cl, ind, outer, uri):
        cpp = cl["cpp"]
        kind = cl["kind"]
        qual = outer + cpp
        if kind != "rpc":
            self.classes.append(qual)
            self.nodes.append("class %s %s" % (qual, cl["yang"]))
        else:
            self.nodes.append("rpc %s :%s" % (qual, cl["yang"]))
        if kind == "rpc":
            self.h.append("%sclass %s : public qmx::YangBase {" % (ind, cpp))
            self.h.append("%spublic:" % ind)
            self.h.append("%s    static const QString namespaceUri;" % ind)
            self.c.append('const QString %s::namespaceUri = %s::namespaceUri + QStringLiteral(":%s");'
                          % (qual, self.ns, cl["yang"]))
            self.rpcs.append((qual, cl["yang"]))
            for sub in cl.get("classes", []):
                self.emit_class(sub, ind + "    ", qual + "::", qual + "::namespaceUri")
            self.h.append("%s};" % ind)
            return
        typ = KINDS_TYPE.get(kind, "DataNode")
        self.h.append("%sclass %s : public qmx::YangBase {" % (ind, cpp))
        self.h.append("%spublic:" % ind)
        i2 = ind + "    "
        self.h.append("%sstatic const QString name;" % i2)
        self.h.append("%sstatic const QString moduleName;" % i2)
        self.h.append("%sstatic const QString namespaceUri;" % i2)
        self.c.append('const QString %s::name = QStringLiteral("%s");' % (qual, cl["yang"]))
        # Copies of the module's constants, or of the enclosing class's namespace:
        # defined earlier in this file, so built first.
        self.c.append('const QString %s::moduleName = %s::moduleName;' % (qual, self.ns))
        self.c.append('const QString %s::namespaceUri = %s;' % (qual, uri))
        for e in cl.get("enums", []):
            self.emit_enum(e["name"], e["values"], i2, True, qual + "::")
        for ch in cl.get("checkers", []):
            # Hand-written: defined in a source of the model's own.
            self.h.append("%sstruct %s {" % (i2, ch["name"]))
            self.h.append("%s    static bool check(const %s& value);" % (i2, ch["type"]))
            self.h.append("%s};" % i2)
        for sub in cl.get("classes", []):
            self.emit_class(sub, i2, qual + "::", qual + "::namespaceUri")
        self.h.append("%svoid accept(qmx::YangReader& reader) override;" % i2)
        self.h.append("%svoid accept(qmx::YangWriter& writer) const override;" % i2)
        self.h.append("%sType getType() const override { return %s; }" % (i2, typ))
        if kind == "choice":
            self.emit_choice(cl, i2, qual)
        else:
            self.emit_fields(cl, i2, qual)
        self.h.append("%s};" % ind)

    def emit_choice(self, cl, i2, qual):
        cases = cl["cases"]  # [[C++ type, yang case name]]
        en = cl["cpp"] + "Enum"
        # Selector values are named after the cases (a table may name them itself).
        self.emit_enum(en, [[c[2] if len(c) > 2 else c[1].upper().replace("-", "_"), c[1]] for c in cases], i2,
                       True, qual + "::")
        u = "qmx::Union<%s>" % ", ".join(c[0] for c in cases)
        self.h.append("%stypedef %s Cases;" % (i2, u))
        acc = cl["accessor"]
        self.h.append("%svoid get%s(%s& selector, Cases& cases) const {" % (i2, acc, en))
        self.h.append("%s    selector = _selector;" % i2)
        self.h.append("%s    cases = _cases;" % i2)
        self.h.append("%s}" % i2)
        self.h.append("%sbool set%s(%s selector, const Cases& cases) {" % (i2, acc, en))
        self.h.append("%s    if (!qmx::enumContains(selector) || !cases.is(int(selector))) return false;" % i2)
        self.h.append("%s    _selector = selector;" % i2)
        self.h.append("%s    _cases = cases;" % i2)
        self.h.append("%s    return true;" % i2)
        self.h.append("%s}" % i2)
        self.h.append("%sprivate:" % i2[:-4])
        self.h.append("%s%s _selector = %s(0);" % (i2, en, en))
        self.h.append("%sCases _cases;" % i2)
        y = cl["yang"]
        self.c.append("void %s::accept(qmx::YangReader& reader) {" % qual)
        self.c.append("    Cases cases;")
        self.c.append('    qmx::readChoiceUnion(reader, "%s", cases);' % y)
        self.c.append("    set%s(%s(cases.index()), cases);" % (acc, en))
        self.c.append("}")
        self.c.append("void %s::accept(qmx::YangWriter& writer) const { qmx::visitWrite(writer, \"%s\", _cases); }"
                      % (qual, y))

    def emit_fields(self, cl, i2, qual):
        fields = cl.get("fields", [])
        for f in fields:
            k = f["kind"]
            a = f["accessor"]
            m = self.member(f)
            vt = self.value_type(f)
            if k == "restricted" or (k == "union" and "checker" in f):
                self.h.append("%sconst %s& get%s() const { return %s.get(); }" % (i2, vt, a, m))
                self.h.append("%sbool set%s(const %s& value) { return %s.set(value); }" % (i2, a, vt, m))
            elif k in ("optional", "link"):
                self.h.append("%sbool get%s(%s& value) const {" % (i2, a, vt))
                self.h.append("%s    if (%s.isSet) value = %s.value;" % (i2, m, m))
                self.h.append("%s    return %s.isSet;" % (i2, m))
                self.h.append("%s}" % i2)
                self.h.append("%sbool is%sSet() const { return %s.isSet; }" % (i2, a, m))
                if "checker" in f:
                    self.h.append("%sbool set%s(const %s& value) {" % (i2, a, vt))
                    self.h.append("%s    if (!%s::check(value)) return false;" % (i2, f["checker"]))
                    self.h.append("%s    %s.value.raw() = value;" % (i2, m))
                    self.h.append("%s    %s.isSet = true;" % (i2, m))
                    self.h.append("%s    return true;" % i2)
                    self.h.append("%s}" % i2)
                elif f.get("setterReturnsBool"):
                    self.h.append("%sbool set%s(const %s& value) {" % (i2, a, vt))
                    self.h.append("%s    %s.set(value);" % (i2, m))
                    self.h.append("%s    return true;" % i2)
                    self.h.append("%s}" % i2)
                else:
                    self.h.append("%svoid set%s(const %s& value) { %s.set(value); }" % (i2, a, vt, m))
            elif k == "grouping":
                self.h.append("%s%s& get%s() { return %s; }" % (i2, vt, a, m))
                self.h.append("%sconst %s& get%s() const { return %s; }" % (i2, vt, a, m))
            else:
                self.h.append("%sconst %s& get%s() const { return %s; }" % (i2, vt, a, m))
                self.h.append("%svoid set%s(const %s& value) { %s = value; }" % (i2, a, vt, m))
        self.h.append("%sprivate:" % i2[:-4])
        for f in fields:
            ft = self.field_type(f)
            init = ""
            if f["kind"] == "empty" or ft in ("bool", "quint8", "quint16", "qint32", "quint32", "quint64"):
                init = "{}"
            elif f["kind"] == "leaf" and f["type"] not in SCALARS:
                init = "{}"
            self.h.append("%s%s %s%s;" % (i2, ft, self.member(f), init))
        self.c.append("void %s::accept(qmx::YangReader& reader) {" % qual)
        for f in fields:
            m = self.member(f)
            if f["kind"] == "empty":
                self.c.append('    %s = reader.readEmptyFalse("%s");' % (m, f["yang"]))
            elif f["kind"] == "union" and "checker" not in f:
                self.c.append('    qmx::visitRead(reader, "%s", %s);' % (f["yang"], m))
            else:
                self.c.append('    qmx::visitRead(reader, "%s", %s);' % (f["yang"], m))
        if not fields:
            self.c.append("    (void)reader;")
        self.c.append("}")
        self.c.append("void %s::accept(qmx::YangWriter& writer) const {" % qual)
        for f in fields:
            m = self.member(f)
            if f["kind"] == "empty":
                self.c.append('    writer.writeEmptyFalse("%s", %s);' % (f["yang"], m))
            else:
                self.c.append('    qmx::visitWrite(writer, "%s", %s);' % (f["yang"], m))
        if not fields:
            self.c.append("    (void)writer;")
        self.c.append("}")

    def checker(self, ch):
        name = ch["name"]
        t = ch["type"]
        if "range" in ch:
            lo, hi = ch["range"]
            tests = []
            # An unsigned value is never below zero; the compiler would say so.
            if not (lo == 0 and t.startswith("qu")):
                tests.append("value >= %s" % lo)
            if hi is not None:
                tests.append("value <= %s" % hi)
            self.h.append("struct %s {" % name)
            self.h.append("    static bool check(const %s& value) { return %s; }" % (
                t, " && ".join(tests) if tests else "(void)value, true"))
            self.h.append("};")
        elif "patterns" in ch:
            self.h.append("struct %s {" % name)
            self.h.append("    static bool check(const %s& value);" % t)
            self.h.append("};")
            self.c.append("bool %s::%s::check(const %s& value) {" % (self.ns, name, t))
            self.c.append("    // Built once, on the first check.")
            self.c.append("    static const QRegularExpression patterns[] = {")
            for p in ch["patterns"]:
                self.c.append("        QRegularExpression(QStringLiteral(%s), QRegularExpression::UseUnicodePropertiesOption),"
                              % json.dumps("\\A(?:" + xsd_to_pcre(p) + ")\\z"))
            self.c.append("    };")
            self.c.append("    for (const QRegularExpression& re : patterns)")
            self.c.append("        if (re.match(value).hasMatch()) return true;")
            self.c.append("    return false;")
            self.c.append("}")
        # "hand": declared by a header the table includes

    def run(self):
        guard = self.stem
        self.h += ["// Generated by yanggen.py from %s; do not edit." % os.path.basename(sys.argv[1]),
                   "#pragma once", "", '#include "qmx/model/Yang.h"', ""]
        for stem in self.t.get("imports", []):
            self.h.append('#include "qmx/model/gen/%s.h"' % stem)
        for inc in self.t.get("includes", []):
            self.h.append('#include "%s"' % inc)
        if self.t.get("rest"):
            self.h += ['#include "qmx/model/YangStream.h"', '#include "qmx/model/YangXml.h"',
                       '#include "qmx/service/UriHandler.h"']
        self.h += ["", "namespace %s {" % self.ns, ""]
        for k in ("moduleName", "namespaceUri", "revision", "description"):
            self.h.append("extern const QString %s;" % k)
        self.c += ["// Generated by yanggen.py; do not edit.", '#include "qmx/model/gen/%s.h"' % guard, "",
                   "#include <QRegularExpression>", ""]
        vals = {"moduleName": self.module, "namespaceUri": self.uri, "revision": self.t["revision"],
                "description": self.t.get("description", "")}
        for k, v in vals.items():
            self.c.append("const QString %s::%s = QStringLiteral(%s);" % (self.ns, k, json.dumps(v)))
        for e in self.t.get("enums", []):
            self.emit_enum(e["name"], e["values"], "", False, self.ns + "::")
        for ch in self.t.get("checkers", []):
            self.checker(ch)
        for cl in self.t.get("classes", []):
            self.emit_class(cl, "", self.ns + "::", self.ns + "::namespaceUri")
        self.h += ["", "}  // namespace %s" % self.ns, "", "namespace qmx {"]
        for q, vals_ in self.enums:
            self.h.append("template <>")
            self.h.append("struct EnumInfo< ::%s> {" % q)
            self.h.append("    static const EnumEntry table[];")
            self.h.append("    static const int count = %d;" % len(vals_))
            self.h.append("};")
            self.c.append("const qmx::EnumEntry qmx::EnumInfo< ::%s>::table[] = {%s};" % (
                q, ", ".join("{%d, QStringLiteral(%s)}" % (i, json.dumps(y)) for i, (_, y) in enumerate(vals_))))
        self.h += ["}  // namespace qmx", ""]
        self.emit_rest()

    def rest_rows(self):
        """(handler kind, [(role, qualified class)]) of the module's REST roots."""
        for row in self.t.get("rest", []):
            yield row["handler"], [(r, "::%s::%s" % (self.ns, c)) for r, c in row["roles"].items()]

    def emit_rest(self):
        """The REST roots by the binder's role names, and one instance of each
        bound class's handler and row, compiled here once."""
        rows = list(self.rest_rows())
        if not rows:
            return
        self.h += ["namespace %s {" % self.ns, "struct RestRoots {"]
        seen = set()
        for _, roles in rows:
            for role, q in roles:
                if role not in seen:
                    seen.add(role)
                    self.h.append("    typedef %s %s;" % (q, role))
        self.h += ["};", "}  // namespace %s" % self.ns, ""]
        templates = {"out": ("UriHandlerTOut", "FactoryTOut"), "in": ("UriHandlerTIn", "FactoryTIn"),
                     "inout": ("UriHandlerTInOut", "FactoryTInOut")}
        done = set()
        for kind, roles in rows:
            handler, factory = templates[kind]
            args = ", ".join(q for _, q in roles)
            for t in ("qmx::%s< %s >" % (handler, args), "qmx::UriHandlerFactory::%s< %s >" % (factory, args)):
                if t in done:
                    continue
                done.add(t)
                self.h.append("extern template class %s;" % t)
                self.c.append("template class %s;" % t)
        self.h.append("")

XSD_BASE = {"bool": "BooleanText", "quint8": "xs:unsignedByte", "quint16": "xs:unsignedShort", "qint32": "xs:int",
            "quint32": "xs:unsignedInt", "quint64": "xs:unsignedLong", "QString": "xs:string",
            "QByteArray": "xs:hexBinary", "qmx::CommonName": "xs:string"}


def find_table(stem, near):
    """A module table named in "imports": beside the importing table, else among the modules."""
    for d in (os.path.dirname(os.path.abspath(near)),
              os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "modules")):
        path = os.path.join(d, stem + ".json")
        if os.path.exists(path):
            with open(path) as f:
                return json.load(f)
    raise SystemExit("imported table %s not found" % stem)


class Symbols:
    """C++ names of one module and its imports, looked up as the compiler
    would: from the innermost class outwards, then the module namespace."""

    def __init__(self):
        self.sym = {}

    def add_table(self, t):
        ns = t["namespace"]
        for e in t.get("enums", []):
            self.add_enum(ns + "::" + e["name"], e["values"])
        for ch in t.get("checkers", []):
            self.sym[ns + "::" + ch["name"]] = ("checker", ch, ns)
        self.add_classes(t.get("classes", []), ns)

    def add_enum(self, q, values):
        self.sym[q] = ("enum", values)
        self.sym[q + "Pr"] = ("alias", q)

    def add_classes(self, classes, outer):
        for cl in classes:
            q = outer + "::" + cl["cpp"]
            self.sym[q] = ("class", cl, q)
            for ch in cl.get("checkers", []):
                self.sym[q + "::" + ch["name"]] = ("checker", ch, q)
            for e in cl.get("enums", []):
                self.add_enum(q + "::" + e["name"], e["values"])
            self.add_classes(cl.get("classes", []), q)

    def resolve(self, name, scope):
        """(qualified name, entry) of a name used in scope (a qualified class or namespace)."""
        parts = scope.split("::")
        while parts:
            q = "::".join(parts) + "::" + name
            if q in self.sym:
                return q, self.sym[q]
            parts.pop()
        if name in self.sym:
            return name, self.sym[name]
        raise SystemExit("unknown name %s in %s" % (name, scope))


class Xsd:
    """The XML Schema of the documents the XML codec writes for one module:
    data nodes are elements, groupings and case classes are inline, lists and
    leaf-lists repeat their element, links carry "href". Types of imported
    modules are copied in, as their fields appear in this module's documents."""

    def __init__(self, table, imports):
        self.t = table
        self.ns = table["namespace"]
        self.out = []
        self.tables = imports + [table]
        self.symbols = Symbols()
        for t in self.tables:
            self.symbols.add_table(t)

    @staticmethod
    def xname(q):
        return q.replace("::", ".")

    def simple_type(self, t, scope):
        t = t.strip()
        if t in XSD_BASE:
            return XSD_BASE[t]
        q, entry = self.symbols.resolve(t, scope)
        if entry[0] == "alias":
            q = entry[1]
            entry = self.symbols.sym[q]
        if entry[0] in ("enum", "checker"):
            return self.xname(q)
        raise SystemExit("no XML type for %s" % t)

    @staticmethod
    def split_types(text):
        """The alternatives of "qmx::Union<A, B<C, D>>"."""
        inner = text[text.index("<") + 1:text.rindex(">")]
        out, depth, cur = [], 0, ""
        for ch in inner:
            if ch == "," and depth == 0:
                out.append(cur.strip())
                cur = ""
                continue
            depth += ch == "<"
            depth -= ch == ">"
            cur += ch
        out.append(cur.strip())
        return out

    def union_members(self, types, scope):
        members = []
        for t in types:
            x = self.union_type(t, scope) if t.startswith("qmx::Union<") else self.simple_type(t, scope)
            for m in x.split():
                if m not in members:
                    members.append(m)
        return " ".join(members)

    def union_type(self, text, scope):
        return self.union_members(self.split_types(text), scope)

    def field_type(self, f, scope):
        if "checker" in f:
            return self.simple_type(f["checker"], scope)
        if f["kind"] == "union":
            return self.union_members(f["types"], scope)
        return self.simple_type(f["type"], scope)

    def typed(self, typ):
        """type="..." or an inline union of several member types."""
        if " " in typ:
            return None, ['<xs:simpleType><xs:union memberTypes="%s"/></xs:simpleType>' % typ]
        return typ, None

    def element(self, name, typ, ind, minimum=1, maximum="1", inner=None):
        occurs = ""
        if minimum != 1:
            occurs += ' minOccurs="%d"' % minimum
        if maximum != "1":
            occurs += ' maxOccurs="%s"' % maximum
        if typ is not None and " " in typ:
            inner = ["%s  <xs:simpleType><xs:union memberTypes=\"%s\"/></xs:simpleType>" % (ind, typ)]
            typ = None
        if inner is None:
            self.out.append('%s<xs:element name="%s" type="%s"%s/>' % (ind, name, typ, occurs))
        else:
            self.out.append('%s<xs:element name="%s"%s>' % (ind, name, occurs))
            self.out.extend(inner)
            self.out.append("%s</xs:element>" % ind)

    def is_class(self, name, scope):
        if name in XSD_BASE:
            return False
        try:
            return self.symbols.resolve(name, scope)[1][0] == "class"
        except SystemExit:
            return False

    def cls(self, name, scope):
        q, entry = self.symbols.resolve(name, scope)
        if entry[0] != "class":
            raise SystemExit("%s is no class" % name)
        return entry[1], q

    def content(self, cl, q, ind):
        """The particles of a class's fields, in field order."""
        if cl["kind"] == "choice":
            self.out.append("%s<xs:choice>" % ind)
            for c in cl["cases"]:
                case, cq = self.cls(c[0], q)
                if case["kind"] == "case":
                    self.out.append("%s  <xs:sequence>" % ind)
                    self.content(case, cq, ind + "    ")
                    self.out.append("%s  </xs:sequence>" % ind)
                else:
                    self.data_node(case, cq, ind + "  ")
            self.out.append("%s</xs:choice>" % ind)
            return
        for f in cl.get("fields", []):
            k = f["kind"]
            y = f["yang"]
            if k == "restricted" and f["type"].startswith("QList<"):
                self.element(y, self.field_type(f, q), ind, minimum=0, maximum="unbounded")
            elif k in ("leaf", "restricted"):
                self.element(y, self.field_type(f, q), ind)
            elif k == "optional" and self.is_class(f["type"], q):
                # An optional container or choice: all of it or nothing.
                sub, sq = self.cls(f["type"], q)
                if sub["kind"] == "choice":
                    self.out.append("%s<xs:sequence minOccurs=\"0\">" % ind)
                    self.content(sub, sq, ind + "  ")
                    self.out.append("%s</xs:sequence>" % ind)
                else:
                    self.data_node(sub, sq, ind, minimum=0)
            elif k == "union" and "checker" in f:
                # A restricted union's checker refuses it empty: it is always written.
                self.element(y, self.field_type(f, q), ind)
            elif k in ("optional", "union"):
                # An unset optional and an empty union write no element.
                self.element(y, self.field_type(f, q), ind, minimum=0)
            elif k == "empty":
                self.element(y, "Empty", ind, minimum=0)
            elif k == "link":
                self.element(y, "Link", ind, minimum=0)
            elif k == "link-list":
                self.element(y, "Link", ind, minimum=0, maximum="unbounded")
            elif k == "leaf-list":
                self.element(y, self.field_type(f, q), ind, minimum=0, maximum="unbounded")
            elif k == "list":
                sub, sq = self.cls(f["type"], q)
                self.data_node(sub, sq, ind, minimum=0, maximum="unbounded")
            elif k == "container":
                sub, sq = self.cls(f["type"], q)
                self.data_node(sub, sq, ind)
            elif k in ("grouping", "choice"):
                sub, sq = self.cls(f["type"], q)
                self.content(sub, sq, ind)

    def data_node(self, cl, q, ind, minimum=1, maximum="1"):
        self.element(cl["yang"], None, ind, minimum, maximum, inner=[])
        closing = self.out.pop()
        self.out.append("%s  <xs:complexType>" % ind)
        self.out.append("%s    <xs:sequence>" % ind)
        self.content(cl, q, ind + "      ")
        self.out.append("%s    </xs:sequence>" % ind)
        self.out.append("%s  </xs:complexType>" % ind)
        self.out.append(closing)

    def enum_type(self, q, values):
        self.out.append('  <xs:simpleType name="%s"><xs:restriction base="xs:string">' % self.xname(q))
        for _, y in Gen.values(values):
            self.out.append('    <xs:enumeration value="%s"/>' % y)
        self.out.append("  </xs:restriction></xs:simpleType>")

    def checker_type(self, q, ch, ns):
        if "union" in ch:
            members = self.union_members(ch["union"], ns)
            self.out.append('  <xs:simpleType name="%s"><xs:union memberTypes="%s"/></xs:simpleType>'
                            % (self.xname(q), members))
            return
        if "range" not in ch and "patterns" not in ch:
            # A hand-written checker with no XML form: its value type only.
            self.out.append('  <xs:simpleType name="%s"><xs:restriction base="%s"/></xs:simpleType>'
                            % (self.xname(q), self.simple_type(ch["type"], ns)))
            return
        self.out.append('  <xs:simpleType name="%s"><xs:restriction base="%s">' % (
            self.xname(q), self.simple_type(ch["type"], ns)))
        if "range" in ch:
            lo, hi = ch["range"]
            self.out.append('    <xs:minInclusive value="%s"/>' % lo)
            if hi is not None:
                self.out.append('    <xs:maxInclusive value="%s"/>' % hi)
        for pat in ch.get("patterns", []):
            self.out.append('    <xs:pattern value="%s"/>' % pat.replace("&", "&amp;").replace('"', "&quot;")
                            .replace("<", "&lt;"))
        self.out.append("  </xs:restriction></xs:simpleType>")

    def schema(self, target, roots):
        self.out = ['<?xml version="1.0" encoding="UTF-8"?>',
                    '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="%s" xmlns="%s"'
                    ' elementFormDefault="qualified">' % (target, target),
                    '  <xs:simpleType name="BooleanText"><xs:restriction base="xs:string">'
                    '<xs:enumeration value="true"/><xs:enumeration value="false"/></xs:restriction></xs:simpleType>',
                    '  <xs:complexType name="Empty"/>',
                    '  <xs:complexType name="Link"><xs:attribute name="href" type="xs:string" use="required"/>'
                    '</xs:complexType>']
        for q in sorted(self.symbols.sym):
            entry = self.symbols.sym[q]
            if entry[0] == "enum":
                self.enum_type(q, entry[1])
            elif entry[0] == "checker":
                self.checker_type(q, entry[1], entry[2])
        names = set()
        for cl, q in roots:
            if cl["yang"] in names:
                raise SystemExit("two document roots named %s" % cl["yang"])
            names.add(cl["yang"])
            self.data_node(cl, q, "  ")
        self.out.append("</xs:schema>")
        return "\n".join(self.out) + "\n"

    def run(self):
        """The module's schema; then one per RPC, whose documents carry the RPC's namespace."""
        t = self.t
        # A grouping written alone (as the tests write them) is rooted under its own name,
        # and so is every class the REST interface serves.
        roots = [(cl, self.ns + "::" + cl["cpp"]) for cl in t.get("classes", [])
                 if cl["kind"] in ("container", "list-entry", "notification", "grouping")]
        for row in t.get("rest", []):
            for c in row["roles"].values():
                cl, q = self.cls(c, self.ns)
                if cl["kind"] not in ("input", "output") and (cl, q) not in roots:
                    roots.append((cl, q))
        out = {"": self.schema(t["namespaceUri"], roots)}
        for cl in t.get("classes", []):
            if cl["kind"] == "rpc":
                q = self.ns + "::" + cl["cpp"]
                subs = [(c, q + "::" + c["cpp"]) for c in cl.get("classes", [])]
                out[cl["yang"]] = self.schema(t["namespaceUri"] + ":" + cl["yang"], subs)
        return out

def rest_model(outdir, tables):
    """qmx/model/gen/RestModel.h: the bound classes of every module by the
    binder's role names, over a fallback model for roles whose module has not
    landed (a derived class's names hide its base's)."""
    lines = ["// Generated by yanggen.py; do not edit.", "#pragma once", ""]
    roles = []
    for path in tables:
        with open(path) as f:
            t = json.load(f)
        if not t.get("rest"):
            continue
        stem = os.path.splitext(os.path.basename(path))[0]
        lines.append('#include "qmx/model/gen/%s.h"' % stem)
        for row in t["rest"]:
            for r in row["roles"]:
                if r not in roles:
                    roles.append(r)
                    lines_role = (r, t["namespace"])
                    roles_ns.append(lines_role)
    lines += ["", "namespace qmx {", "namespace model {", "",
              "// Every role the modules bind; the roles of modules still missing come from Fallback.",
              "template <class Fallback>", "struct RestModelOver : Fallback {"]
    for r, ns in roles_ns:
        lines.append("    typedef typename ::%s::RestRoots::%s %s;" % (ns, r, r))
    lines += ["};", "", "// The roles bound so far, one per line.", "inline constexpr const char* kBoundRestRoles[] = {"]
    lines += ['    "%s",' % r for r in roles] + ["    nullptr};", ""]
    lines += ["// Calls f(role, (Class*)nullptr) for every bound role, in binding order.",
              "template <class F>", "void forEachBoundRole(F&& f) {"]
    lines += ['    f("%s", static_cast< ::%s::RestRoots::%s*>(nullptr));' % (r, ns, r) for r, ns in roles_ns]
    if not roles_ns:
        lines.append("    (void)f;")
    lines += ["}", "", "}  // namespace model", "}  // namespace qmx", ""]
    write_if_changed(os.path.join(outdir, "qmx", "model", "gen", "RestModel.h"), "\n".join(lines))


roles_ns = []


def write_if_changed(path, text):
    # Unchanged outputs keep their time stamps, so nothing rebuilds needlessly.
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path) and open(path).read() == text:
        return
    with open(path, "w") as f:
        f.write(text)


def main():
    if sys.argv[1] == "--rest-model":
        rest_model(sys.argv[2], sys.argv[3:])
        return
    table_path, outdir = sys.argv[1], sys.argv[2]
    with open(table_path) as f:
        table = json.load(f)
    # Imports of imports too: an imported grouping may hold their types.
    imports, pending, seen = [], list(table.get("imports", [])), set()
    while pending:
        stem = pending.pop(0)
        if stem in seen:
            continue
        seen.add(stem)
        t = find_table(stem, table_path)
        imports.append(t)
        pending += t.get("imports", [])
    stem = os.path.splitext(os.path.basename(table_path))[0]
    g = Gen(table, stem)
    g.run()
    hdir = os.path.join(outdir, "qmx", "model", "gen")
    outputs = {os.path.join(hdir, stem + ".h"): "\n".join(g.h) + "\n",
               os.path.join(outdir, stem + ".cpp"): "\n".join(g.c) + "\n",
               os.path.join(outdir, stem + ".classes"): "\n".join(g.classes) + "\n",
               os.path.join(outdir, stem + ".nodes"): "\n".join(g.nodes) + "\n",
               }
    # The RPCs' schemas (<stem>.<rpc>.xsd) come along with the module's.
    for rpc, text in Xsd(table, imports).run().items():
        outputs[os.path.join(outdir, stem + (".%s" % rpc if rpc else "") + ".xsd")] = text
    for path, text in outputs.items():
        write_if_changed(path, text)


if __name__ == "__main__":
    main()
