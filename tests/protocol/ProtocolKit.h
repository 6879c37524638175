// Internal to tests/protocol/: included by its own suites only.
// Fixtures of the client-protocol suites: a server subclass that records what each function
// receives and answers with outputs the test chooses, and sample values of every wire kind.
#pragma once

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "Protocol/rpc_ClientTrader_server.h"
#include "RecordKit.h"
#include "records/FieldIO.h"
#include "utils/TrafficWatch.h"

namespace bson {
// Failures show documents as JSON.
inline void PrintTo(const BSONObj& doc, std::ostream* os) { *os << doc.jsonString(); }
}  // namespace bson

namespace protocolkit {

using namespace zaduviriv;

// The password text planted in every sample; no reply or push may carry it.
inline const std::string kSecret = "hunter2-secret";

// The document with every text under a key containing "assword" replaced by kSecret.
inline bson::BSONObj plantSecrets(const bson::BSONObj& doc) {
    bson::BSONObjBuilder b;
    for (bson::BSONElement e : doc) {
        const std::string_view key = e.fieldNameView();
        if (e.type() == bson::Object) b.append(key, plantSecrets(e.Obj()));
        else if (e.type() == bson::Array) b.appendArray(key, plantSecrets(e.Obj()));
        else if (e.type() == bson::String && key.find("assword") != std::string_view::npos) b.append(key, kSecret);
        else b.append(e);
    }
    return b.obj();
}

inline bool carriesSecret(const bson::BSONObj& doc) {
    return doc.toBytes().find(kSecret) != std::string::npos;
}

template <class R>
R sampleRecord(int seed) {
    return recordkit::fromDoc<R>(plantSecrets(recordkit::sampleDoc(R::fieldTable(), seed)));
}

// One wire kind: its value as a request carries it (secrets planted), as a reply or push writes
// it (secrets blank) and its unset value; each as the element "v" of a document.
struct Kind {
    bson::BSONObj (*sample)(int seed);
    bson::BSONObj (*written)(int seed);
    bson::BSONObj (*unset)();
};

template <class T>
bson::BSONObj single(const T& v) {
    bson::BSONObjBuilder b;
    b.append("v", v);
    return b.obj();
}

inline bson::BSONObj arrayOf(const bson::BSONObj& first, const bson::BSONObj& second) {
    bson::BSONArrayBuilder a;
    a.append(first["v"]).append(second["v"]);
    bson::BSONObjBuilder b;
    b.appendArray("v", a.arr());
    return b.obj();
}

inline bson::BSONObj emptyArray() { return bson::BSONObj::fromJson(R"({"v": []})"); }

inline bson::BSONObj boolSample(int seed) { return single(seed % 2 == 1); }
inline bson::BSONObj intSample(int seed) { return single(7000 + seed); }
inline bson::BSONObj doubleSample(int seed) { return single(seed + 0.25); }
inline bson::BSONObj textSample(int seed) { return single("text" + std::to_string(seed)); }
inline bson::BSONObj textsSample(int seed) { return arrayOf(textSample(seed), textSample(seed + 50)); }
inline bson::BSONObj intsSample(int seed) { return arrayOf(intSample(seed), intSample(seed + 50)); }

inline const Kind kBool{boolSample, boolSample, [] { return single(false); }};
inline const Kind kInt{intSample, intSample, [] { return single(utils::kUnsetInt); }};
inline const Kind kEnum{[](int) { return single(3); }, [](int) { return single(3); },
                        [] { return single(utils::kUnsetInt); }};
inline const Kind kDouble{doubleSample, doubleSample, [] { return single(utils::kUnsetDouble); }};
inline const Kind kText{textSample, textSample, [] { return single(""); }};
inline const Kind kTexts{textsSample, textsSample, emptyArray};
inline const Kind kInts{intsSample, intsSample, emptyArray};

template <class R>
bson::BSONObj recordSample(int seed) {
    return single(recordkit::toDoc(sampleRecord<R>(seed), utils::Secrets::Keep));
}
template <class R>
bson::BSONObj recordWritten(int seed) {
    return single(recordkit::toDoc(sampleRecord<R>(seed), utils::Secrets::Blank));
}

template <class R>
Kind record() {
    return Kind{recordSample<R>, recordWritten<R>, [] { return single(recordkit::toDoc(R())); }};
}
template <class R>
Kind records() {
    return Kind{[](int seed) { return arrayOf(recordSample<R>(seed), recordSample<R>(seed + 1)); },
                [](int seed) { return arrayOf(recordWritten<R>(seed), recordWritten<R>(seed + 1)); }, emptyArray};
}

struct Field {
    const char* key;
    Kind kind;
};

// {key: value, ...} in order, the values of the fields' kinds by `form`.
template <class Form>
bson::BSONObj document(const std::vector<Field>& fields, Form form) {
    bson::BSONObjBuilder b;
    int seed = 1;
    for (const Field& f : fields) b.appendAs(form(f.kind, seed++)["v"], f.key);
    return b.obj();
}
// [value, ...]: what the recording server writes of the inputs it received.
template <class Form>
bson::BSONObj values(const std::vector<Field>& fields, Form form) {
    bson::BSONArrayBuilder a;
    int seed = 1;
    for (const Field& f : fields) a.append(form(f.kind, seed++)["v"]);
    return a.arr();
}

inline bson::BSONObj sampleForm(const Kind& k, int seed) { return k.sample(seed); }
inline bson::BSONObj writtenForm(const Kind& k, int seed) { return k.written(seed); }
inline bson::BSONObj unsetForm(const Kind& k, int) { return k.unset(); }

// Overrides every function: keeps its name, the inputs it received (written with their
// secrets, as an array in parameter order) and the sequence number, fills its outputs from
// `outputs` (an array in reply-field order; left unset when empty) and returns `result`.
class RecordingServer : public rpc_ClientTrader_server {
public:
    bool allow = true;
    bool result = true;
    bson::BSONObj outputs;

    int calls = 0;
    std::string function;
    bson::BSONObj inputs;
    int64_t seq = 0;
    std::vector<std::string> checked;

#define KR_TEST_RECORDING(index, name, reply, ins, outs)                                            \
    bool name(KR_CT_IN_PARAMS(ins) KR_CT_OUT_PARAMS(outs) int64_t seq, const net::NetConnectionPtr&) \
        override {                                                                                  \
        begin(#name, seq);                                                                          \
        takeInputs(0 KR_CT_NAMES(ins));                                                             \
        fillOutputs(0 KR_CT_NAMES(outs));                                                           \
        return result;                                                                              \
    }
    KR_CLIENT_TRADER_FUNCTIONS(KR_TEST_RECORDING)
#undef KR_TEST_RECORDING

    bool checkCall(const std::string& name, const bson::BSONObj&, int64_t, const net::NetConnectionPtr&) override {
        checked.push_back(name);
        return allow;
    }

private:
    void begin(const char* name, int64_t s) {
        ++calls;
        function = name;
        seq = s;
    }
    template <class... T>
    void takeInputs(int, const T&... in) {
        bson::BSONArrayBuilder a;
        (utils::writeElement(a, in, utils::Secrets::Keep), ...);
        inputs = a.arr();
    }
    template <class... T>
    void fillOutputs(int, T&... out) {
        if (outputs.isEmpty()) return;
        const std::vector<bson::BSONElement> items(outputs.begin(), outputs.end());
        [[maybe_unused]] std::size_t i = 0;
        (utils::readElement(items.at(i++), out), ...);
    }
};

// Messages and bytes counted so far under a name.
inline std::pair<double, double> traffic(const std::string& name) {
    const auto counters = utils::CTrafficWatch::instance()->counters();
    const auto it = counters.find(name);
    if (it == counters.end()) return {0, 0};
    return {it->second.totalMessages, it->second.totalBytes};
}

}  // namespace protocolkit
