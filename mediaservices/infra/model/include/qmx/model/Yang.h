// Runtime of the generated data-model classes: the base class, the value
// wrappers (restricted, optional, union, link), the reader and writer
// interfaces and the per-type visitor entry points.
#pragma once

#include "qmx/ClientSessionInfo.h"
#include "qmx/model/YangReaderError.h"
#include "qmx/service/CommonName.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTextStream>

#include <memory>
#include <new>
#include <tuple>
#include <type_traits>

namespace qmx {

class YangReader;
class YangWriter;
class YangBase;

class YangBase {
public:
    enum Type { Choice = 0, Case = 1, Grouping = 2, DataNode = 3 };

    virtual ~YangBase() = default;
    virtual void accept(YangReader& reader) = 0;
    virtual void accept(YangWriter& writer) const = 0;
    virtual Type getType() const = 0;

    // Equal when the binary encodings are equal: an encoding per call, keep it out of loops.
    bool operator==(const YangBase& other) const;
    bool operator!=(const YangBase& other) const { return !(*this == other); }
};

QTextStream& operator<<(QTextStream& stream, const YangBase& object);

template <class T, int IsYang = std::is_base_of<YangBase, T>::value>
struct VisitorRead;
template <class T, int IsYang = std::is_base_of<YangBase, T>::value>
struct VisitorWrite;
template <class U, class P>
struct UnionVisitor;

class YangReader {
public:
    class YangReaderPos {
    public:
        virtual ~YangReaderPos() = default;
        virtual bool equals(const YangReaderPos& other) const = 0;
    };

    virtual ~YangReader() = default;
    virtual bool readNullableIsSet(const char* name) = 0;
    virtual qint32 readUnionIndex(const char* name) = 0;
    virtual bool readBool(const char* name) = 0;
    virtual quint8 readUInt8(const char* name) = 0;
    virtual quint16 readUInt16(const char* name) = 0;
    virtual qint32 readInt(const char* name) = 0;
    virtual quint32 readUInt32(const char* name) = 0;
    virtual quint64 readUInt64(const char* name) = 0;
    virtual QString readString(const char* name) = 0;
    virtual QByteArray readBytes(const char* name) = 0;
    virtual void readYangBase(const char* name, YangBase& object) = 0;
    virtual bool readEnum(const char* name, qint32& value, QString& text) = 0;
    virtual bool readEmptyFalse(const char* name) = 0;
    virtual qint32 beginList(const char* name) = 0;
    virtual void endList(const char* name) = 0;
    virtual YangReaderPos* getPosition() const = 0;
    virtual void setPosition(const YangReaderPos& position) = 0;

    // What the next read would take: a nested data node, or a leaf as text or as a number.
    enum class Expect { Node, Text, Bool, UInt8, UInt16, Int, UInt32, UInt64 };
    // False only when reading `name` as `expect` at the current place is certain to
    // fail without consuming anything. Optional values, list entries and union
    // alternatives ask first, so that a reader with positions skips what is not there
    // without raising and catching an error for it; a reader without positions must
    // answer true. The default knows nothing.
    virtual bool canRead(const char* name, Expect expect) const;

private:
    template <class, int> friend struct VisitorRead;
    template <class, class> friend struct UnionVisitor;
    // Goes back to the position when there is one, else rethrows the error.
    void rollbackOrQuit(const YangReaderPos* position, const YangReaderError& error);
};

using YangReaderPos = YangReader::YangReaderPos;

class YangWriter {
public:
    virtual ~YangWriter() = default;
    virtual void write(const char* name, const YangBase& object) = 0;
    virtual void write(const char* name, const QByteArray& value) = 0;
    virtual void write(const char* name, const QString& value) = 0;
    virtual void write(const char* name, quint64 value) = 0;
    virtual void write(const char* name, quint32 value) = 0;
    virtual void write(const char* name, qint32 value) = 0;
    virtual void write(const char* name, quint16 value) = 0;
    virtual void write(const char* name, quint8 value) = 0;
    virtual void write(const char* name, bool value) = 0;
    virtual void writeUnionIndex(const char* name, qint32 index) = 0;
    virtual void writeEnum(const char* name, qint32 value, const QString& text) = 0;
    virtual void writeEmptyFalse(const char* name, bool present) = 0;
    virtual void beginList(const char* name, qint32 count) = 0;
    virtual void endList(const char* name) = 0;
    virtual void writeIsSet(const char* name, bool isSet) = 0;
};

// ---- value wrappers

struct TNull {};

// A restricted value: the checker P (a struct with static bool check(const T&)) rides on the type.
template <class T, class P>
class YangPrType {
public:
    typedef T ValueType;
    typedef P Checker;
    YangPrType() = default;
    const T& get() const { return _value; }
    operator const T&() const { return _value; }
    bool set(const T& value) {
        if (!P::check(value)) return false;
        _value = value;
        return true;
    }
    // Readers and writers only: no check.
    T& raw() { return _value; }

private:
    T _value{};
};

template <class T>
struct YangNullable {
    bool isSet = false;
    T value{};
    void set(const T& v) {
        value = v;
        isSet = true;
    }
};

// The target of a link, as an internal common name.
class YangLink : public YangBase {
public:
    static const QString name;
    YangLink() = default;
    YangLink(const QString& uri) : _uri(uri) {}
    YangLink(const char* uri) : _uri(QString::fromLatin1(uri)) {}
    const QString& getUri() const { return _uri; }
    void setUri(const QString& uri) { _uri = uri; }
    void accept(YangReader& reader) override;
    void accept(YangWriter& writer) const override;
    Type getType() const override { return DataNode; }

private:
    QString _uri;
};

// ---- enumerations

struct EnumEntry {
    qint32 value;
    QString name;
};
// A row of a generated enumeration table: its value and YANG name.
using EnumName = EnumEntry;

// Specialised by the generated code for every enumeration.
template <class E>
struct EnumInfo;

template <class E>
bool enumToString(E value, QString& text) {
    for (int i = 0; i < EnumInfo<E>::count; ++i)
        if (EnumInfo<E>::table[i].value == static_cast<qint32>(value)) {
            text = EnumInfo<E>::table[i].name;
            return true;
        }
    return false;
}

template <class E>
bool enumFromString(const QString& text, E& value) {
    for (int i = 0; i < EnumInfo<E>::count; ++i)
        if (EnumInfo<E>::table[i].name == text) {
            value = static_cast<E>(EnumInfo<E>::table[i].value);
            return true;
        }
    return false;
}

template <class E>
bool enumContains(E value) {
    for (int i = 0; i < EnumInfo<E>::count; ++i)
        if (EnumInfo<E>::table[i].value == static_cast<qint32>(value)) return true;
    return false;
}

// ---- unions

// Alternatives small enough to live inside the union itself (numbers, enumerations,
// strings): a report holds thousands of counter unions, and a heap block for each
// one dominated reading them.
template <class T>
struct UnionInline
    : std::integral_constant<bool, sizeof(T) <= 8 && alignof(T) <= 8 &&
                                       (std::is_trivially_copyable<T>::value || std::is_same<T, QString>::value ||
                                        std::is_same<T, QByteArray>::value)> {};

template <class T0, class T1 = TNull, class T2 = TNull, class T3 = TNull, class T4 = TNull, class T5 = TNull,
          class T6 = TNull, class T7 = TNull, class T8 = TNull, class T9 = TNull>
class Union : public UnionBase {
public:
    typedef std::tuple<T0, T1, T2, T3, T4, T5, T6, T7, T8, T9> Types;
    template <int I>
    using Alt = typename std::tuple_element<I, Types>::type;

    // Position of the first parameter of the same type as parameter I: the index it is held under.
    template <int I>
    static constexpr int indexOf() {
        return firstOf<I, 0>();
    }
    // Number of distinct alternative types: the index written for an empty union.
    static constexpr int distinct() { return countDistinct<0>(); }

    Union() = default;
    Union(const Union& other) : UnionBase() { copyFrom<0>(other); }
    Union& operator=(const Union& other) {
        if (this != &other) {
            clear();
            copyFrom<0>(other);
        }
        return *this;
    }
    ~Union() { destroyInline<0>(); }

    bool empty() const { return UnionBase::empty(); }
    int index() const { return UnionBase::index(); }
    bool is(int i) const { return UnionBase::is(i); }
    void clear() {
        destroyInline<0>();
        UnionBase::clear();
    }

    // The value of alternative I; a default value when another one is held.
    template <int I>
    const Alt<I>& get() const {
        using A = Alt<I>;
        static const A none{};
        if (!is(indexOf<I>())) return none;
        if constexpr (UnionInline<A>::value)
            return *inlined<A>();
        else
            return *static_cast<const A*>(value());
    }
    // Alternative I for writing; any other held alternative is replaced by a default value first.
    template <int I>
    Alt<I>& set() {
        using A = Alt<I>;
        constexpr int k = indexOf<I>();
        if constexpr (UnionInline<A>::value) {
            if (!is(k)) {
                clear();
                new (_inline) A();
                select(nullptr, inlineOps(), k);
            }
            return *inlined<A>();
        } else {
            if (!is(k)) {
                destroyInline<0>();
                select(new A(), opsOf<A>(), k);
            }
            return *static_cast<A*>(value());
        }
    }
    template <int I>
    void set(const Alt<I>& v) {
        set<I>() = v;
    }

private:
    template <class A>
    A* inlined() {
        return std::launder(reinterpret_cast<A*>(_inline));
    }
    template <class A>
    const A* inlined() const {
        return std::launder(reinterpret_cast<const A*>(_inline));
    }
    // The base keeps only the index for an inline alternative: its value pointer stays null.
    static const Ops* inlineOps() {
        static const Ops ops = {[](void*) {}, [](const void*) -> void* { return nullptr; }};
        return &ops;
    }
    template <int I>
    static constexpr bool selectable() {
        return !std::is_same<Alt<I>, TNull>::value && firstOf<I, 0>() == I;
    }
    template <int I>
    void destroyInline() {
        if constexpr (I < 10) {
            using A = Alt<I>;
            if constexpr (selectable<I>() && UnionInline<A>::value && !std::is_trivially_destructible<A>::value) {
                if (is(I)) {
                    inlined<A>()->~A();
                    return;
                }
            }
            destroyInline<I + 1>();
        }
    }
    // Into an empty union.
    template <int I>
    void copyFrom(const Union& other) {
        if constexpr (I >= 10) {
            UnionBase::copy(other);  // a heap alternative, or none
        } else {
            using A = Alt<I>;
            if constexpr (selectable<I>() && UnionInline<A>::value) {
                if (other.is(I)) {
                    new (_inline) A(*other.template inlined<A>());
                    select(nullptr, inlineOps(), I);
                    return;
                }
            }
            copyFrom<I + 1>(other);
        }
    }

    template <int I, int J>
    static constexpr int firstOf() {
        if constexpr (J >= I)
            return I;
        else if constexpr (std::is_same<Alt<I>, Alt<J>>::value)
            return J;
        else
            return firstOf<I, J + 1>();
    }
    template <int I>
    static constexpr int countDistinct() {
        if constexpr (I >= 10)
            return 0;
        else
            return ((!std::is_same<Alt<I>, TNull>::value && firstOf<I, 0>() == I) ? 1 : 0) + countDistinct<I + 1>();
    }
    template <int I>
    static constexpr bool indexesDense() {
        if constexpr (I >= 10)
            return true;
        else
            return (std::is_same<Alt<I>, TNull>::value || firstOf<I, 0>() < countDistinct<0>()) &&
                   indexesDense<I + 1>();
    }
    // A repeated type followed by another one would give an index equal to the empty marker.
    static_assert(indexesDense<0>(), "repeated union types must come after every distinct one");

    alignas(8) unsigned char _inline[8];
};

template <class U>
struct IsUnion : std::false_type {};
template <class... T>
struct IsUnion<Union<T...>> : std::true_type {};

template <class T>
struct IsYangPrType : std::false_type {};
template <class T, class P>
struct IsYangPrType<YangPrType<T, P>> : std::true_type {};

struct AcceptAll {
    template <class T>
    static bool check(const T&) {
        return true;
    }
};

// ---- visitor entry points

template <class T>
void visitRead(YangReader& r, const char* name, T& value) {
    VisitorRead<T>::read(r, name, value);
}
template <class T>
void visitWrite(YangWriter& w, const char* name, const T& value) {
    VisitorWrite<T>::write(w, name, value);
}

// Whether the reader may be able to read `value` under `name` (see YangReader::canRead).
template <class T>
bool mayRead(const YangReader& r, const char* name, const T& value) {
    using E = YangReader::Expect;
    if constexpr (std::is_base_of<YangBase, T>::value)
        // Groupings and cases are read inline: only a data node has an element to look for.
        return value.getType() != YangBase::DataNode || r.canRead(name, E::Node);
    else if constexpr (std::is_same<T, bool>::value)
        return r.canRead(name, E::Bool);
    else if constexpr (std::is_same<T, quint8>::value)
        return r.canRead(name, E::UInt8);
    else if constexpr (std::is_same<T, quint16>::value)
        return r.canRead(name, E::UInt16);
    else if constexpr (std::is_same<T, qint32>::value)
        return r.canRead(name, E::Int);
    else if constexpr (std::is_same<T, quint32>::value)
        return r.canRead(name, E::UInt32);
    else if constexpr (std::is_same<T, quint64>::value)
        return r.canRead(name, E::UInt64);
    else if constexpr (std::is_same<T, QString>::value || std::is_same<T, QByteArray>::value ||
                       std::is_same<T, CommonName>::value || std::is_enum<T>::value)
        return r.canRead(name, E::Text);
    else if constexpr (IsYangPrType<T>::value)
        return IsUnion<typename T::ValueType>::value || mayRead(r, name, typename T::ValueType{});
    else
        return true;
}

// Generated classes and links.
template <class T>
struct VisitorRead<T, 1> {
    static void read(YangReader& r, const char* name, T& value) { r.readYangBase(name, value); }
};
template <class T>
struct VisitorWrite<T, 1> {
    static void write(YangWriter& w, const char* name, const T& value) { w.write(name, static_cast<const YangBase&>(value)); }
};

#define QMX_YANG_SCALAR(TYPE, READ)                                                                  \
    template <>                                                                                      \
    struct VisitorRead<TYPE, 0> {                                                                    \
        static void read(YangReader& r, const char* name, TYPE& value) { value = r.READ(name); }    \
    };                                                                                               \
    template <>                                                                                      \
    struct VisitorWrite<TYPE, 0> {                                                                   \
        static void write(YangWriter& w, const char* name, const TYPE& value) { w.write(name, value); } \
    };
QMX_YANG_SCALAR(bool, readBool)
QMX_YANG_SCALAR(quint8, readUInt8)
QMX_YANG_SCALAR(quint16, readUInt16)
QMX_YANG_SCALAR(qint32, readInt)
QMX_YANG_SCALAR(quint32, readUInt32)
QMX_YANG_SCALAR(quint64, readUInt64)
QMX_YANG_SCALAR(QString, readString)
QMX_YANG_SCALAR(QByteArray, readBytes)
#undef QMX_YANG_SCALAR

template <>
struct VisitorRead<CommonName, 0> {
    static void read(YangReader& r, const char* name, CommonName& value);
};
template <>
struct VisitorWrite<CommonName, 0> {
    static void write(YangWriter& w, const char* name, const CommonName& value);
};

// Enumerations: a number is taken as it is, a name must be in the table.
template <class E>
struct EnumVisitor {
    static void read(YangReader& r, const char* name, E& value) {
        qint32 number = 0;
        QString text;
        if (r.readEnum(name, number, text)) {
            value = static_cast<E>(number);
        } else if (!enumFromString(text, value)) {
            throwYangReaderInvalidEnum(name, text);
        }
    }
    static void write(YangWriter& w, const char* name, const E& value) {
        QString text;
        enumToString(value, text);
        w.writeEnum(name, static_cast<qint32>(value), text);
    }
};

template <class T>
struct VisitorRead<T, 0> {
    static void read(YangReader& r, const char* name, T& value) {
        static_assert(std::is_enum<T>::value, "no visitor for this type");
        EnumVisitor<T>::read(r, name, value);
    }
};
template <class T>
struct VisitorWrite<T, 0> {
    static void write(YangWriter& w, const char* name, const T& value) {
        static_assert(std::is_enum<T>::value, "no visitor for this type");
        EnumVisitor<T>::write(w, name, value);
    }
};

template <class T>
struct VisitorRead<YangNullable<T>, 0> {
    static void read(YangReader& r, const char* name, YangNullable<T>& value) {
        value = YangNullable<T>();
        if (!r.readNullableIsSet(name)) return;
        T v{};
        if (!mayRead(r, name, v)) return;
        std::unique_ptr<YangReaderPos> pos(r.getPosition());
        try {
            visitRead(r, name, v);
        } catch (const YangReaderError& e) {
            r.rollbackOrQuit(pos.get(), e);
            return;
        }
        value.set(v);
    }
};
template <class T>
struct VisitorWrite<YangNullable<T>, 0> {
    static void write(YangWriter& w, const char* name, const YangNullable<T>& value) {
        w.writeIsSet(name, value.isSet);
        if (value.isSet) visitWrite(w, name, value.value);
    }
};

template <class T>
struct VisitorRead<QList<T>, 0> {
    static void read(YangReader& r, const char* name, QList<T>& value) {
        const qint32 count = r.beginList(name);
        QList<T> result;
        const T probe{};  // what mayRead asks about: the type alone
        for (qint32 i = 0; i < count; ++i) {
            if (!mayRead(r, name, probe)) break;
            std::unique_ptr<YangReaderPos> pos(r.getPosition());
            // Read in place, not into a copy the list would copy again.
            result.append(T{});
            try {
                visitRead(r, name, result.last());
            } catch (const YangReaderError& e) {
                result.removeLast();
                r.rollbackOrQuit(pos.get(), e);
                break;
            }
            std::unique_ptr<YangReaderPos> after(r.getPosition());
            // Nothing consumed: the entries are over (or the input has run dry).
            if (pos && after && pos->equals(*after)) {
                result.removeLast();
                break;
            }
        }
        r.endList(name);
        value.swap(result);
    }
};
template <class T>
struct VisitorWrite<QList<T>, 0> {
    static void write(YangWriter& w, const char* name, const QList<T>& value) {
        w.beginList(name, value.size());
        for (const T& entry : value) visitWrite(w, name, entry);
        w.endList(name);
    }
};

template <class T, class P>
struct VisitorRead<YangPrType<T, P>, 0> {
    static void read(YangReader& r, const char* name, YangPrType<T, P>& value) {
        if constexpr (IsUnion<T>::value) {
            T temp;
            UnionVisitor<T, P>::read(r, name, temp);
            if (!P::check(temp)) throwYangReaderInvalidContent(name);
            value.raw() = temp;
        } else {
            T temp{};
            visitRead(r, name, temp);
            if (!P::check(temp)) throwYangReaderInvalidContent(name);
            value.raw() = temp;
        }
    }
};
template <class T, class P>
struct VisitorWrite<YangPrType<T, P>, 0> {
    static void write(YangWriter& w, const char* name, const YangPrType<T, P>& value) {
        visitWrite(w, name, value.get());
    }
};

template <class U, class P>
struct UnionVisitor {
    // Generated-class alternatives go under their own node name.
    template <int I>
    static const char* altName(const char* name) {
        using A = typename U::template Alt<I>;
        if constexpr (std::is_base_of<YangBase, A>::value) {
            static const QByteArray n = A::name.toLatin1();
            return n.constData();
        } else {
            return name;
        }
    }

    template <int I>
    static bool readAt(YangReader& r, const char* name, U& value, qint32 k) {
        if constexpr (I >= 10) {
            return false;
        } else {
            using A = typename U::template Alt<I>;
            if constexpr (!std::is_same<A, TNull>::value && U::template indexOf<I>() == I) {
                if (k == I) {
                    visitRead(r, altName<I>(name), value.template set<I>());
                    return true;
                }
            }
            return readAt<I + 1>(r, name, value, k);
        }
    }

    // `refused`, when given, keeps the first error of an alternative whose element
    // was there but whose value was refused, for the caller to report.
    template <int I>
    static void tryFrom(YangReader& r, const char* name, U& value, std::unique_ptr<YangReaderError>* refused) {
        if constexpr (I >= 10) {
            value.clear();
        } else {
            using A = typename U::template Alt<I>;
            if constexpr (!std::is_same<A, TNull>::value && U::template indexOf<I>() == I) {
                A v{};
                if (!mayRead(r, altName<I>(name), v)) return tryFrom<I + 1>(r, name, value, refused);
                std::unique_ptr<YangReaderPos> pos(r.getPosition());
                bool ok = true;
                try {
                    visitRead(r, altName<I>(name), v);
                } catch (const YangReaderError& e) {
                    r.rollbackOrQuit(pos.get(), e);
                    if (refused && !*refused && e.valueRefused()) refused->reset(new YangReaderError(e));
                    ok = false;
                }
                if (ok) {
                    std::unique_ptr<YangReaderPos> after(r.getPosition());
                    if (pos && after && pos->equals(*after)) ok = false;
                }
                if (ok) {
                    U temp;
                    temp.template set<I>(v);
                    if (P::check(temp)) {
                        value = temp;
                        return;
                    }
                    // A reader without positions cannot take the bytes back: the read ends here.
                    if (!pos) throwYangReaderInvalidContent(name);
                    r.setPosition(*pos);
                }
            }
            tryFrom<I + 1>(r, name, value, refused);
        }
    }

    static void read(YangReader& r, const char* name, U& value,
                     std::unique_ptr<YangReaderError>* refused = nullptr) {
        const qint32 k = r.readUnionIndex(name);
        if (k < 0) {
            tryFrom<0>(r, name, value, refused);
        } else if (k == U::distinct()) {
            value.clear();
        } else if (!readAt<0>(r, name, value, k)) {
            throwYangReaderInvalidContent(name);
        }
    }

    template <int I>
    static void writeAt(YangWriter& w, const char* name, const U& value) {
        if constexpr (I < 10) {
            using A = typename U::template Alt<I>;
            if constexpr (!std::is_same<A, TNull>::value && U::template indexOf<I>() == I) {
                if (value.is(I)) {
                    w.writeUnionIndex(name, I);
                    visitWrite(w, altName<I>(name), value.template get<I>());
                    return;
                }
            }
            writeAt<I + 1>(w, name, value);
        }
    }

    static void write(YangWriter& w, const char* name, const U& value) {
        if (value.empty())
            w.writeUnionIndex(name, U::distinct());
        else
            writeAt<0>(w, name, value);
    }
};

template <class... T>
struct VisitorRead<Union<T...>, 0> {
    static void read(YangReader& r, const char* name, Union<T...>& value) {
        UnionVisitor<Union<T...>, AcceptAll>::read(r, name, value);
    }
};
template <class... T>
struct VisitorWrite<Union<T...>, 0> {
    static void write(YangWriter& w, const char* name, const Union<T...>& value) {
        UnionVisitor<Union<T...>, AcceptAll>::write(w, name, value);
    }
};

// Choice classes: the union of cases under the choice's name. When no case was
// read, the error of a case whose value was refused (an enumeration name, a number)
// says why; "NULL" when no case was there at all.
template <class U>
void readChoiceUnion(YangReader& r, const char* name, U& cases) {
    std::unique_ptr<YangReaderError> refused;
    UnionVisitor<U, AcceptAll>::read(r, name, cases, &refused);
    if (!cases.empty()) return;
    if (refused) throw YangReaderError(*refused);
    throw YangReaderError("NULL");
}

}  // namespace qmx
