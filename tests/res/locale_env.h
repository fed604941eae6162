// Sets the locale variables for one test and puts them back afterwards.
// Windows asks the system, not the environment, for the language: there the
// language the variables would give on Linux is set through the test hook.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/res/resources.h"

class LocaleEnvTest : public ::testing::Test {
protected:
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            const char* v = std::getenv(kNames[i]);
            saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        SetLocale(nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i) Set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }

    // nullptr unsets the variable.
    void SetLocale(const char* lcAll, const char* lcMessages, const char* lang) {
        Set("LC_ALL", lcAll);
        Set("LC_MESSAGES", lcMessages);
        Set("LANG", lang);
#ifdef _WIN32
        const char* decides = "";
        for (const char* v : {lcAll, lcMessages, lang}) {
            if (v && *v) {
                decides = v;
                break;
            }
        }
        language_.reset();
        language_.emplace(platform::res::LanguageFromLocale(decides));
#endif
    }

private:
    static void Set(const char* name, const char* value) {
#ifdef _WIN32
        _putenv_s(name, value ? value : "");
#else
        if (value) setenv(name, value, 1);
        else unsetenv(name);
#endif
    }

#ifdef _WIN32
    std::optional<platform::res::ScopedUILanguage> language_;
#endif

    std::optional<std::string> saved_[3];
};
