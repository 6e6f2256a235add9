// Intentionally empty until the module has code of its own.
namespace corvimesh {}
