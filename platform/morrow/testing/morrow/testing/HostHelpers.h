// The helpers a host registers with the call-control library, for tests: a
// downloader whose configuration GET the test answers, and device storage in memory.
#pragma once

#include "morrow/Interfaces.h"

#include <map>
#include <string>

namespace mrwtest {

// The library downloads with the plain GET only: a test answers that one through
// get(), and every other request fails.
struct GetOnlyHttp : mrw::HttpHelper {
    virtual mrw::HttpResponse get(const std::string& url, std::string& response, long& status) = 0;

    mrw::HttpResponse doGet(const std::string& url, int, const mrw::HttpHeaderList&, bool, std::string& response,
                            long& status, const std::string&) override {
        return get(url, response, status);
    }
    mrw::HttpResponse doGet(const std::string&, int, const mrw::HttpHeaderList&, bool, int, std::string&, long&,
                            long&, const std::string&) override {
        return mrw::HttpResponseEnum::eUnknownError;
    }
    mrw::HttpResponse doPost(const std::string&, int, const mrw::HttpHeaderList&, const mrw::SafeBuffer&,
                             std::string&, long&, const std::string&) override {
        return mrw::HttpResponseEnum::eUnknownError;
    }
    mrw::HttpResponse doPost(const std::string&, int, const mrw::HttpHeaderList&, bool, int, const mrw::SafeBuffer&,
                             std::string&, long&, const std::string&) override {
        return mrw::HttpResponseEnum::eUnknownError;
    }
    mrw::HttpResponse doPut(const std::string&, int, const mrw::HttpHeaderList&, const mrw::SafeBuffer&,
                            std::string&, long&, const std::string&) override {
        return mrw::HttpResponseEnum::eUnknownError;
    }
    mrw::HttpResponse doDelete(const std::string&, int, const mrw::HttpHeaderList&, std::string&, long&,
                               const std::string&) override {
        return mrw::HttpResponseEnum::eUnknownError;
    }
    mrw::HttpResponse doPatch(const std::string&, int, const mrw::HttpHeaderList&, const mrw::SafeBuffer&,
                              std::string&, long&, const std::string&) override {
        return mrw::HttpResponseEnum::eUnknownError;
    }
};

// Device configurations kept by name (none kept when `keep` is false) and the
// credentials the test sets; every other record reads empty and writes.
struct MemoryStorage : mrw::StorageHelper {
    explicit MemoryStorage(bool keep = true) : keep(keep) {}
    bool keep;
    std::map<std::string, std::string> files;
    mrw::LocalCryptographicData lsc;
    std::string readCTL(const std::string&) override { return ""; }
    bool writeCTL(const std::string&, const std::string&) override { return true; }
    mrw::LocalCryptographicData readLocalCryptographicData(const std::string&) override { return lsc; }
    bool writeLocalCryptographicData(const std::string&, const mrw::LocalCryptographicData&) override { return true; }
    mrw::SafeBuffer readDeviceConfig(const std::string& n) override {
        return mrw::SafeBuffer(keep ? files[n] : std::string());
    }
    bool writeDeviceConfig(const std::string& n, const mrw::SafeBuffer& c) override {
        if (keep) files[n] = c.toString();
        return true;
    }
    std::string readADRs(const std::string&) override { return ""; }
    bool writeADRs(const std::string&, const std::string&) override { return true; }
    std::string readDLRs(const std::string&) override { return ""; }
    bool writeDLRs(const std::string&, const std::string&) override { return true; }
    std::string readSingleRegisterByDefault(const std::string&) override { return ""; }
    bool writeSingleRegisterByDefault(const std::string&, const std::string&) override { return true; }
};

}  // namespace mrwtest
