// A program linked as the shipped ones are, with their terminate handler: it throws an
// exception that nothing catches, with the text given as its argument.
#include <stdexcept>

int main(int ac, char **av)
{
    if (ac > 1)
        throw std::runtime_error(av[1]);
    throw 7;
}
