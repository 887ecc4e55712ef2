// Placeholder of the service's response sink until it lands: the handlers the import
// commands bind to their requests. They do nothing yet.
#pragma once

namespace core2 {

class json_response;
class json_error;

class core
{
public:
    class sink
    {
    public:
        static sink& instance()
        {
            static sink s;
            return s;
        }
        void on_upload_songs(json_response*, json_error*, bool&) {}
        void on_reassign(json_response*, json_error*, bool&) {}
        void on_import_finished(json_response*, json_error*, bool&) {}
    };
};

} // namespace core2
