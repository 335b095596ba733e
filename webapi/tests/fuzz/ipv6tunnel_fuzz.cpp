// Fuzzes "get" and "set" of the loaded module through the test double: any parameters, any
// scripted platform results, any gateway list. Each input is checked for what must always hold.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/reader.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "../loaded_module.h"
#include "../platform_double.h"

namespace {

// RequestedState reads only the first six names. The others, two of them fields that "get"
// answers, must not change what "set" does.
const char* const kParams[] = {"tunnel_enable",
                               "is_default_gateway",
                               "tunnel_auth",
                               "tunnel_username",
                               "tunnel_password",
                               "tunnel_isp",
                               "tunnel_connected",
                               "tunnel_ip",
                               "",
                               "other"};
// Values for script.throwIn. When an exception passes out because of one, the checks of the
// outcome and of the applied calls are skipped, while those on writes and answers still run.
const char* const kThrowers[] = {"NetClient",
                                 "GetGatewayListData",
                                 "VEXATunnelConfigGet",
                                 "VEXALnxV6IPGet",
                                 "HasParam",
                                 "GetParam",
                                 "SetSuccess",
                                 "SetError",
                                 "VEXATunnelConfigSet",
                                 "VLIBCFileSetKeyValue",
                                 "VLIBServiceStop",
                                 "VLIBServiceStart"};

[[noreturn]] void Broken(const char* what) {
    fprintf(stderr, "invariant broken: %s\n", what);
    // The abort is what makes the fuzzer report the input as a crash and keep it.
    abort();
}

int Result(FuzzedDataProvider& in) {
    // Border values are offered beside free integers because a free draw would hardly hit 0 or -1,
    // which the checks tell apart. The smallest int is written as a difference because its
    // magnitude does not fit an int.
    static const int kResults[] = {0, 1, -1, 2, -2, 0x7fffffff, -0x7fffffff - 1};
    return in.ConsumeBool() ? in.PickValueInArray(kResults) : in.ConsumeIntegral<int>();
}

// A short text, or a long one of one byte or of a few bytes (a UTF-8 character) repeated.
std::string Text(FuzzedDataProvider& in) {
    // Bit 0 selects random text, else bit 1 selects a repeated unit, else one byte is repeated: 1
    // and 3 give random text, 2 a unit, 4 a single byte. The repeated forms use few input bytes
    // yet reach 600 or, with a 4-byte unit, 2400 bytes, well past the 256-byte fields.
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    if (kind & 1) {
        return in.ConsumeRandomLengthString(64);
    }
    if (kind & 2) {
        const std::string unit = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 4));
        std::string text;
        // The unit is empty once the input has run out, and the loop then adds nothing.
        for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 600); !unit.empty() && n > 0; --n) {
            text += unit;
        }
        return text;
    }
    return std::string(in.ConsumeIntegralInRange<size_t>(0, 600),
                       static_cast<char>(in.ConsumeIntegral<uint8_t>()));
}

Json::Value AnyValue(FuzzedDataProvider& in, int depth) {
    // Cases 6 and 7 nest further values and are left out beyond depth 2, which ends the recursion.
    // From depth 0, containers may sit at depths 0, 1 and 2, and what they hold at depth 3 is
    // plain.
    switch (in.ConsumeIntegralInRange(0, depth > 2 ? 5 : 7)) {
        case 0:
            return Json::Value();
        case 1:
            return Json::Value(in.ConsumeBool());
        case 2:
            return Json::Value(in.ConsumeIntegral<int>());
        case 3:
            return Json::Value(in.ConsumeFloatingPoint<double>());
        case 4: {
            const std::string text = Text(in);  // embedded NULs included
            // The pair of pointers carries the length; a single char pointer would end the value
            // at its first NUL.
            return Json::Value(text.data(), text.data() + text.size());
        }
        case 5:
            return Json::Value(static_cast<Json::UInt64>(in.ConsumeIntegral<uint64_t>()));
        case 6: {
            Json::Value array(Json::arrayValue);
            for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
                array.append(AnyValue(in, depth + 1));
            }
            return array;
        }
        default: {
            Json::Value object(Json::objectValue);
            for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
                // Keys and the class text are steered to the ones the gateway scan looks for,
                // since random bytes would hardly spell them. A key drawn twice overwrites the
                // earlier value, so the object may end up with fewer members than n.
                const std::string key = in.ConsumeBool() ? (in.ConsumeBool() ? "class" : "priority")
                                                         : in.ConsumeRandomLengthString(8);
                object[key] = in.ConsumeBool() && key == "class" ? Json::Value("ipv6tunnel")
                                                                 : AnyValue(in, depth + 1);
            }
            return object;
        }
    }
}

void FillText(char* field, size_t size, FuzzedDataProvider& in) {
    // The text may take the whole field, and no NUL is added, so a stored text without its end is
    // among the inputs. After a shorter text the rest of the field stays as it was.
    const std::string text = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, size));
    memcpy(field, text.data(), text.size());
}

// Each text of a record handed to the store ends within its field with zeros behind it.
template <size_t N>
bool EndsWithZerosBehind(const char (&field)[N]) {
    const char* end = static_cast<const char*>(memchr(field, '\0', N));
    // A field filled to its last byte has no NUL and fails. With N = 4, "ab" followed by two zeros
    // passes, while "a", a zero, "b" and a zero fails.
    return end != nullptr && std::all_of(end, field + N, [](char c) { return c == '\0'; });
}

bool StartsWith(const std::string& text, const char* prefix) {
    // A text shorter than the prefix is fine: compare takes what there is and finds it unequal.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

bool IsContinuation(char byte) {
    // Continuation bytes have 10 as their two top bits, which is the range 0x80 to 0xBF.
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// How many bytes a UTF-8 lead byte says its character has; 0 for any other byte.
size_t CharacterLength(char byte) {
    const auto lead = static_cast<unsigned char>(byte);
    // The tests go from the highest range down, so each one needs only a lower limit: 0xE2 gives 3
    // and 0xC3 gives 2, while 0x41, 0x80 and 0xF8 give 0.
    return lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
}

// A text cut to its field: at most field - 1 bytes, leaving out a whole UTF-8 character that the
// cut would split.
std::string CutToField(const std::string& text, size_t field) {
    // One byte of the field is kept for the NUL, so a field of 32 holds at most 31 bytes of text.
    const size_t bound = field - 1;
    // text[bound] is the first byte that would be dropped. Unless it is a continuation byte, the
    // cut falls between characters and needs no correction.
    if (text.size() <= bound || !IsContinuation(text[bound])) {
        return text.substr(0, bound);
    }
    // Looks back for the lead byte of the split character, at most three bytes since UTF-8
    // characters have no more than four. With field 32 and 30 letters before a 3-byte character,
    // text[31] is a continuation byte and text[30] the lead; 3 > 1, so the cut moves to 30. A lead
    // whose character is already complete leaves the cut at bound.
    for (size_t back = 1; back <= 3 && back <= bound; ++back) {
        if (!IsContinuation(text[bound - back])) {
            return text.substr(0,
                               CharacterLength(text[bound - back]) > back ? bound - back : bound);
        }
    }
    // Only continuation bytes were found, so there is no whole character to leave out.
    return text.substr(0, bound);
}

// A text parameter as "set" takes it: the text up to its first NUL, cut to the field.
std::string Requested(const Json::Value& params, const char* name, const char* stored, size_t field,
                      bool placeholderKeeps) {
    if (!params.isMember(name)) {
        return stored;
    }
    // Building the string from a C string ends it at the first NUL. The comparison with the
    // placeholder comes after that, so eight asterisks followed by a NUL and more text still count
    // as the placeholder.
    const std::string text = params[name].asCString();
    // "get" answers a stored password as this placeholder, so a client that sends it back must not
    // overwrite the password with asterisks. In the other texts it is an ordinary value.
    if (placeholderKeeps && text == "********") {
        return stored;
    }
    return CutToField(text, field);
}

// One shape for the current and the requested settings, so that Differs can compare them and
// ExpectedApplying can describe writing either of them.
struct State {
    bool enable;
    bool defaultGateway;
    TunnelConfig config;
};

// What "get" shows of the scripted platform, with the stored record.
State Shown(testdouble::Script script) {
    // This replaces the shared recorder, so a caller must already hold its own copy of the calls
    // it wants to examine.
    testdouble::Platform() = testdouble::Recorder();
    // The script may name a call that "set" did not reach, and that throw would otherwise end this
    // "get".
    script.throwIn.clear();
    testdouble::Platform().script = script;
    VEXA::APIRequest request{Json::Value(Json::objectValue)};
    VEXA::APIResponse response;
    Module().get(&request, &response);
    if (response.GetOutcome() != VEXA::APIResponse::Outcome::Success) {
        Broken("get fails where set read the state");
    }
    // The record comes from the script and not from the answer, because the answer hides the
    // password.
    return {response.GetValue()["tunnel_enable"].asBool(),
            response.GetValue()["is_default_gateway"].asBool(), script.stored};
}

// The requested state: the parameters over the current state, an absent default gateway off.
State RequestedState(const Json::Value& params, const State& current) {
    const TunnelConfig& stored = current.config;
    // tunnel_auth is the inverse of anonymous: true gives 0 and false gives 1. When it is absent
    // the stored byte is kept as it is, so a stored 7 stays 7.
    const int anonymous = params.isMember("tunnel_auth") ? (params["tunnel_auth"].asBool() ? 0 : 1)
                                                         : stored.anonymous;
    return {params.isMember("tunnel_enable") ? params["tunnel_enable"].asBool() : current.enable,
            params.isMember("is_default_gateway") && params["is_default_gateway"].asBool(),
            testdouble::Record(anonymous, Requested(params, "tunnel_isp", stored.isp, 256, false),
                               Requested(params, "tunnel_username", stored.username, 256, false),
                               Requested(params, "tunnel_password", stored.password, 32, true))};
}

bool Differs(const State& requested, const State& current) {
    const TunnelConfig& a = requested.config;
    const TunnelConfig& b = current.config;
    // Texts are compared up to their NUL, so leftover bytes behind a stored text are no change.
    // The anonymous byte is compared as it stands: a stored 7 and a requested 1 both mean no
    // authentication, yet count as a change.
    return requested.enable != current.enable ||
           requested.defaultGateway != current.defaultGateway || a.anonymous != b.anonymous ||
           strcmp(a.isp, b.isp) != 0 || strcmp(a.username, b.username) != 0 ||
           strcmp(a.password, b.password) != 0;
}

std::string Logged(const char* what) {
    // The double records the format string before its arguments are filled in, so %s:%d is literal
    // here, and some callers pass a further %s. The 3 is the priority LOG_ERR.
    return std::string("syslog(3, %s:%d Failed to ") + what + ")";
}

// The calls that apply a change, by the scripted results: a failed key write or start puts the
// previous record back; after a failed start a tunnel that was off is stopped once more, one that
// ran gets its key back and is started again unless the record could not be put back.
std::vector<std::string> ExpectedApplying(const testdouble::Script& script, const State& requested,
                                          const State& current) {
    const std::string stop = "VLIBServiceStop(vexatunnel, 0)";
    const std::string start = "VLIBServiceStart(vexatunnel, 0)";
    auto key = [](bool isDefault) {
        return std::string("VLIBCFileSetKeyValue(/tmp/ipv6tunnel_info, is_default_gateway, ") +
               (isDefault ? "yes" : "no") + ", 0)";
    };
    auto write = [](const TunnelConfig& config) {
        return "VEXATunnelConfigSet(" + testdouble::Describe(config) + ")";
    };
    // Turning the tunnel off only stops the service. No record or key is written, even if the
    // request changes other settings as well.
    if (!requested.enable) {
        if (script.stopResult.first >= 0) {
            return {stop, "SetSuccess(null)"};
        }
        return {stop, Logged("stop tunnel service"), "SetError(4300, null)"};
    }
    std::vector<std::string> calls = {write(requested.config)};
    // Only -1 is a failed write here; -2 counts as written. The key, stop and start calls fail on
    // any negative result.
    if (script.configSetResult.first == -1) {
        calls.insert(calls.end(), {Logged("write tunnel config"), "SetError(4300, null)"});
        return calls;
    }
    // The second write of a record, the one that puts the old settings back, gets the result in
    // later. It matters only on the two failure paths below.
    const bool restored = script.configSetResult.later != -1;
    calls.push_back(key(requested.defaultGateway));
    if (script.keyResult.first < 0) {
        calls.insert(calls.end(), {Logged("set tunnel key: %s"), write(current.config)});
        if (!restored) {
            calls.push_back(Logged("restore tunnel config"));
        }
        calls.push_back("SetError(4300, null)");
        return calls;
    }
    // The result of this stop is not looked at: start follows either way.
    calls.insert(calls.end(), {stop, start});
    if (script.startResult.first >= 0) {
        calls.push_back("SetSuccess(null)");
        return calls;
    }
    // For a tunnel that ran, with only the first start failing, the whole list is write, key,
    // stop, start, log, write, key, start and SetError(4314, null).
    calls.insert(calls.end(), {Logged("start tunnel service"), write(current.config)});
    if (!restored) {
        calls.push_back(Logged("restore tunnel config"));
    }
    // A tunnel that ran but whose record could not be put back matches neither branch, so no
    // further key or service call is expected.
    if (!current.enable) {
        calls.push_back(stop);
    } else if (restored) {
        calls.push_back(key(current.defaultGateway));
        // A key that cannot be put back is only logged; the restart is still expected.
        if (script.keyResult.later < 0) {
            calls.push_back(Logged("restore tunnel key: %s"));
        }
        calls.push_back(start);
        if (script.startResult.later < 0) {
            calls.push_back(Logged("restart tunnel service"));
        }
    }
    // 4314 is answered only for a failed start, even when putting the old settings back worked.
    // The other failures answer 4300.
    calls.push_back("SetError(4314, null)");
    return calls;
}

// "set" writes to the platform exactly when the merged request differs from what "get" shows of
// the same platform, and then makes the calls that the scripted results call for.
void CheckChangeIsAppliedExactly(const testdouble::Recorder& recorded, const Json::Value& params) {
    const State current = Shown(recorded.script);
    const State requested = RequestedState(params, current);
    // Finds the first writing call. The reads before it are not compared, but everything from it
    // to the end is, including the final answer.
    const auto applying =
        std::find_if(recorded.calls.begin(), recorded.calls.end(), [](const std::string& call) {
            return StartsWith(call, "VEXATunnelConfigSet") || StartsWith(call, "VLIB");
        });
    const bool wrote = applying != recorded.calls.end();
    const bool changed = Differs(requested, current);
    // Both directions count: a lost change is as wrong as a write for a request that changes
    // nothing.
    if (changed != wrote) {
        Broken(changed ? "a change was not applied" : "set wrote though nothing changed");
    }
    if (wrote && std::vector<std::string>(applying, recorded.calls.end()) !=
                     ExpectedApplying(recorded.script, requested, current)) {
        Broken("applying, or putting the previous settings back, made other calls");
    }
    // Comparing bytes also covers what lies behind each text, which the strcmp in Differs does not
    // see. Nothing is written when the tunnel is turned off or nothing changed, hence the test for
    // empty.
    if (!recorded.written.empty() &&
        memcmp(&recorded.written[0], &requested.config, sizeof(TunnelConfig)) != 0) {
        Broken("the record written is not the requested one, zeros behind each text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The double outlives a single input, so it is reset here; calls left from the previous input
    // would be counted again.
    testdouble::Platform() = testdouble::Recorder();
    testdouble::Script& script = testdouble::Platform().script;
    const bool set = in.ConsumeBool();
    script.gatewayResult = Result(in);
    script.gatewayList = in.ConsumeBool() ? AnyValue(in, 0) : Json::Value(Json::arrayValue);
    // Adds a proper tunnel element behind whatever the random list holds. Its priority is drawn at
    // depth 2, so it may be a container, but only of plain values.
    if (script.gatewayList.isArray() && in.ConsumeBool()) {
        Json::Value tunnel(Json::objectValue);
        tunnel["class"] = "ipv6tunnel";
        tunnel["priority"] = AnyValue(in, 2);
        script.gatewayList.append(tunnel);
    }
    // 0 and 1 are the results that mean off and on. Favouring them lets more inputs get past this
    // read.
    script.configGetResult = in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 1) : Result(in);
    script.stored.anonymous = in.ConsumeIntegral<uint8_t>();
    FillText(script.stored.isp, sizeof(script.stored.isp), in);
    FillText(script.stored.username, sizeof(script.stored.username), in);
    FillText(script.stored.password, sizeof(script.stored.password), in);
    script.ipResult = Result(in);
    // Up to 60 bytes, more than the 46 that the address field holds, so an address without its end
    // is covered too.
    script.ipAddr = in.ConsumeRandomLengthString(60);
    script.configSetResult = Result(in);
    script.keyResult = Result(in);
    script.stopResult = Result(in);
    script.startResult = Result(in);
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
        script.throwIn = in.PickValueInArray(kThrowers);
    }
    Json::Value params(Json::objectValue);
    for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n) {
        const char* name = in.PickValueInArray(kParams);
        // Of the names in kParams only tunnel_password starts with "tunnel_p", so the placeholder
        // is steered to the password alone. A name drawn twice keeps its last value.
        params[name] = in.ConsumeBool() && StartsWith(name, "tunnel_p") ? Json::Value("********")
                                                                        : AnyValue(in, 1);
    }

    // Results of the calls made again when the previous settings go back; read last, so that
    // a shorter input scripts every call of a kind alike.
    for (testdouble::CallResult* result :
         {&script.configSetResult, &script.keyResult, &script.stopResult, &script.startResult}) {
        // An input that has run out yields false here, which leaves later untouched.
        if (in.ConsumeBool()) {
            result->later = Result(in);
        }
    }

    bool threw = false;
    {
        VEXA::APIRequest request(params);
        VEXA::APIResponse response;
        try {
            (set ? Module().set : Module().get)(&request, &response);
        } catch (const Json::Exception&) {
            threw = true;  // a conversion of a wrongly typed value passes out
        } catch (const std::runtime_error&) {
            threw = true;  // a scripted failure passes out
        }
    }

    // A copy is needed because the final check runs "get" on the same double and replaces its
    // recorder.
    const testdouble::Recorder recorded = testdouble::Platform();
    int successes = 0;
    int errors = 0;
    bool failedRead = false;
    bool wrote = false;
    for (const std::string& call : recorded.calls) {
        successes += StartsWith(call, "SetSuccess(");
        if (StartsWith(call, "SetError(")) {
            ++errors;
            // A failed read is known by exactly two of these errors, the first before any write
            // and the second as the last call. A failed write of the record also answers 4300, but
            // once and after VEXATunnelConfigSet, so it is not mistaken for one.
            failedRead = failedRead || (errors == 1 && !wrote && call == "SetError(4300, null)" &&
                                        recorded.calls.back() == "SetError(4300, null)" &&
                                        std::count(recorded.calls.begin(), recorded.calls.end(),
                                                   "SetError(4300, null)") == 2);
        }
        wrote = wrote || StartsWith(call, "VEXATunnelConfigSet") || StartsWith(call, "VLIB");
    }
    // Several errors are accepted because a failed read reports twice. After an exception there
    // may be no answer at all, so nothing is demanded then.
    if (!threw && !((successes == 1 && errors == 0) || (successes == 0 && errors > 0))) {
        Broken("a request ends with one success, or with errors and no success");
    }
    if (!set && wrote) {
        Broken("get writes nothing");
    }
    // failedRead is settled at the first error, so this catches a write between the two errors.
    if (failedRead && wrote) {
        Broken("no write after a failed read");
    }
    // The record "set" builds ends each text within its field, zeros behind; a record written
    // back after a failed start is the stored one, byte for byte.
    const std::vector<TunnelConfig> written = recorded.written;
    if (!written.empty() &&
        (!EndsWithZerosBehind(written[0].isp) || !EndsWithZerosBehind(written[0].username) ||
         !EndsWithZerosBehind(written[0].password))) {
        Broken("a record handed to the store has a text without its end or bytes behind it");
    }
    // At most two records are expected: the requested one, and the stored one when a later step
    // fails.
    if (written.size() > 2 || (written.size() == 2 && memcmp(&written[1], &recorded.script.stored,
                                                             sizeof(TunnelConfig)) != 0)) {
        Broken("only the stored record is written back");
    }
    for (const std::string& call : recorded.calls) {
        // The brace picks out an answer with content; "set" succeeds with null and is passed over.
        if (StartsWith(call, "SetSuccess({")) {
            Json::Value answer;
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            // The prefix has 11 characters and prefix plus closing bracket 12. For
            // "SetSuccess({})", 14 characters long, this takes 2 characters from position 11,
            // which is "{}".
            const std::string body =
                call.substr(strlen("SetSuccess("), call.size() - strlen("SetSuccess()"));
            if (!reader->parse(body.data(), body.data() + body.size(), &answer, nullptr)) {
                Broken("get's answer is JSON");
            }
            const std::string password = answer["tunnel_password"].asString();
            if (password != "********" && password != "") {
                Broken("get shows only the password placeholder");
            }
        }
    }
    // This stays last because it resets the double. After a failed read there is no current state
    // to compare with, and Shown would abort.
    if (set && !threw && !failedRead) {
        CheckChangeIsAppliedExactly(recorded, params);
    }
    return 0;
}
