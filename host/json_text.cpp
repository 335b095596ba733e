#include "json_text.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <sstream>

bool ParseJson(std::string_view text, Json::Value& value) {
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["failIfExtra"] = true;
        builder["allowComments"] = false;
        builder["rejectDupKeys"] = true;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    try {
        return reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
    } catch (const Json::Exception&) {  // thrown past the depth limit
        return false;
    }
}

std::string CompactLine(const Json::Value& value) {
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    std::ostringstream text;
    writer->write(value, &text);
    text << '\n';
    return text.str();
}
