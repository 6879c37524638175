// Internal to tests/: shared by the suites.
// Shared by the suites that run KrMdQuoter as a process: its log4cxx file, INFO and up of the
// "mdquoter" logger to logs/md.log ("level|message" lines); the quoter adds its platform suffix.
#pragma once

namespace krtest {

inline const char* const kQuoterLogProperties =
    "log4j.rootLogger=INFO, fa1\n"
    "log4j.logger.mdquoter=INFO, fa1\n"
    "log4j.additivity.mdquoter=false\n"
    "log4j.appender.fa1=org.apache.log4j.FileAppender\n"
    "log4j.appender.fa1.File=logs/md.log\n"
    "log4j.appender.fa1.layout=org.apache.log4j.PatternLayout\n"
    "log4j.appender.fa1.layout.ConversionPattern=%p|%m%n\n";

}  // namespace krtest
