// The maker's settings the back end uses: where updates live, and the feedback mail relay and account. The news
// page and the maker's web site are the page's own (web/src/lib/product.ts). Compiled-in defaults (build
// options, no credentials) are overridden by maker.json in the settings folder, a file kept apart from
// settings.json, which is mailed out with every feedback.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace pellax_core::maker {

inline constexpr std::string_view MAKER_FILE_NAME = "maker.json";

struct MakerSettings {
    std::string update_base_url;   // https folder URL holding the version file and the default installer
    std::string mail_relay;        // host or host:port of the SMTP relay (implicit TLS, 465 when no port)
    std::string feedback_mailbox;  // the address feedback goes to
    std::string mail_user;         // the feedback account; empty until maker.json names it
    std::string mail_password;     // never logged, shown or put in an error text
};

// The compiled-in values; the account is always empty.
MakerSettings defaults();

struct LoadResult {
    MakerSettings settings;  // the defaults with maker.json applied, or the defaults alone when error is set
    std::string error;       // why maker.json was not used; never holds a value of the file
    std::string notice;      // with no error: the retired keys of an older file that were skipped
};

// settings_dir()/maker.json over the defaults. An absent file is no error.
LoadResult load();
LoadResult load_from(const std::filesystem::path& file);

// For start-up: when maker.json is there but not used, says why on one line of `out`; when it was used but
// retired keys were skipped, names them on one line. The loads behind each update check and feedback mail
// stay silent, so a fault is reported once, not on every use.
void report_load_error(std::FILE* out = stderr);

}  // namespace pellax_core::maker
