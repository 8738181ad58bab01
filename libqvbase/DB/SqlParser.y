%code top {
// Grammar of the portable SQL dialect (LALR(1)). Its conflicts are settled by
// the generator's defaults (shift before reduce, the earlier rule first) and
// pinned below, so that a new conflict fails the build.
}

%code requires {
#include "DB/SqlParseState.h"
#include <cstdint>
typedef void* yyscan_t;
}

%code {
#include <initializer_list>

int sqlyylex(SQLYYSTYPE* lval, yyscan_t scanner);

static void sqlyyerror(yyscan_t, SqlParseState* st, const char* message) {
    st->setErrorCopy(message);
}

namespace {

SqlOperand nd(SqlNode* n) {
    SqlOperand o;
    o.node = n;
    return o;
}

SqlOperand iv(int64_t v) {
    SqlOperand o;
    o.num = v;
    return o;
}

SqlNode* mk(SqlParseState* st, uint32_t kind, std::initializer_list<SqlOperand> ops) {
    SqlNode* n = st->makeNode(kind);
    if (!n) return nullptr;
    int i = 0;
    for (const SqlOperand& o : ops) n->op[i++] = o;
    return n;
}

SqlNode* star(SqlParseState* st) {
    return st->makeTextNode(NODE_IDENTIFIER, "*", 1);
}

}  // namespace

#define N(...) mk(st, __VA_ARGS__)
}

%define api.pure full
%define api.prefix {sqlyy}
%define parse.error verbose
%param {yyscan_t scanner}
%parse-param {SqlParseState* st}


%union {
    SqlNode* node;
    int64_t num;
}

%token TKADD 258
%token TKALL 259
%token TKALTER 260
%token TKAND 261
%token TKAS 262
%token TKASC 263
%token TKAUTOINCREMENT 264
%token TKAVG 265
%token TKBEGIN 266
%token TKBIGINT 267
%token TKBY 268
%token TKCASCADE 269
%token TKCHARLENGTH 270
%token TKCOALESCE 271
%token TKCOLUMN 272
%token TKCOMMIT 273
%token <num> TKCOMPARISON 274
%token TKCONCATOP 275
%token TKCOUNT 276
%token TKCREATE 277
%token TKCROSS 278
%token TKDATETIME 279
%token TKDEFAULT 280
%token TKDELETE 281
%token TKDESC 282
%token TKDISTINCT 283
%token TKDOUBLE 284
%token TKDROP 285
%token TKEXISTS 286
%token TKFALSE 287
%token TKFLOAT 288
%token TKFOREIGN 289
%token TKFROM 290
%token TKFULL 291
%token TKGROUP 292
%token TKHAVING 293
%token <node> TKIDENTIFIER 294
%token TKIF 295
%token TKIN 296
%token TKINDEX 297
%token TKINNER 298
%token TKINSERT 299
%token TKINTEGER 300
%token TKINTO 301
%token TKIS 302
%token TKJOIN 303
%token TKKEY 304
%token TKLEFT 305
%token TKLIKE 306
%token TKLIMIT 307
%token TKMAX 308
%token TKMIN 309
%token TKNOTIN 310
%token TKNOTLIKE 311
%token TKNOT 312
%token TKNULL 313
%token <node> TKNUMBER 314
%token TKOFFSET 315
%token TKON 316
%token TKOR 317
%token TKORDER 318
%token TKOUTER 319
%token <node> TKPARAMETER 320
%token TKPRIMARY 321
%token TKREFERENCES 322
%token TKRENAME 323
%token TKRESTRICT 324
%token TKRIGHT 325
%token TKROLLBACK 326
%token TKSELECT 327
%token TKSET 328
%token TKSMALLINT 329
%token <node> TKSTRING 330
%token TKSUM 331
%token TKTABLE 332
%token TKTEXT 333
%token TKTINYINT 334
%token TKTRUE 335
%token TKUNION 336
%token TKUNIQUE 337
%token TKUNKNOWN 338
%token TKUNSIGNED 339
%token TKUPDATE 340
%token TKVALUES 341
%token TKVARCHAR 342
%token TKWHERE 343
%token TKNE 344
%token TKGE 345
%token TKLE 346
%token '=' '<' '>' '+' '-' '*' '/' '(' ')' ',' '.'

%type <node> sql_statement dynamic_select_statement cursor_specification query_expression
%type <node> non_join_query_expression non_join_query_term non_join_query_primary query_term simple_table
%type <node> order_by_clause sort_specification_list sort_specification query_specification select_list
%type <node> select_sublist select_item derived_column value_expression value_expression_list
%type <node> numeric_value_expression term factor numeric_primary value_expression_primary
%type <node> unsigned_value_specification unsigned_literal general_literal column_reference_list
%type <node> column_reference set_function_specification scalar_subquery subquery subquery_expression
%type <node> case_expression case_abbreviation numeric_value_function length_expression
%type <node> char_length_expression string_value_expression character_value_expression concatenation
%type <node> character_factor character_primary table_expression from_clause opt_where_clause
%type <node> opt_group_by_clause opt_having_clause limit_clause table_reference_list table_reference
%type <node> table_name derived_table joined_table qualified_join join_specification join_condition
%type <node> search_condition boolean_term boolean_factor boolean_test boolean_primary predicate
%type <node> in_predicate in_predicate_value table_subquery in_value_list comparison_predicate
%type <node> like_predicate match_value pattern null_predicate row_value_constructor
%type <node> row_value_constructor_element null_specification delete_statement insert_statement
%type <node> insert_columns_and_source insert_column_list column_name_list column_name update_statement
%type <node> set_clause_list set_clause update_source table_value_constructor table_value_constructor_list
%type <node> row_value_constructor_list begin_statement commit_statement rollback_statement
%type <node> alter_table_statement alter_table_action add_column_definition rename_table_definition
%type <node> drop_table_statement table_definition table_element_list table_element table_constraint_def
%type <node> column_def data_type default_clause index_definition drop_index_statement index_name
%type <num> opt_set_quantifier opt_join_type outer_join_type comp_op truth_value referential_action
%type <num> data_type_unsigned not_null_clause primary_key_clause auto_increment_clause

%start sql_statement

%%

sql_statement
    : dynamic_select_statement  { st->root = $1; }
    | delete_statement          { st->root = $1; }
    | insert_statement          { st->root = $1; }
    | update_statement          { st->root = $1; }
    | begin_statement           { st->root = $1; }
    | commit_statement          { st->root = $1; }
    | rollback_statement        { st->root = $1; }
    | alter_table_statement     { st->root = $1; }
    | drop_table_statement      { st->root = $1; }
    | table_definition          { st->root = $1; }
    | index_definition          { st->root = $1; }
    | drop_index_statement      { st->root = $1; }
    ;

dynamic_select_statement
    : cursor_specification      { $$ = $1; }
    ;

cursor_specification
    : query_expression                                  { $$ = $1; }
    | query_expression order_by_clause                  { $$ = N(NODE_ORDER_BY, {nd($1), nd($2)}); }
    | query_expression limit_clause                     { $$ = N(NODE_WITH_LIMIT, {nd($1), nd($2)}); }
    | query_expression order_by_clause limit_clause
        { $$ = N(NODE_WITH_LIMIT, {nd(N(NODE_ORDER_BY, {nd($1), nd($2)})), nd($3)}); }
    ;

query_expression
    : non_join_query_expression { $$ = $1; }
    ;

non_join_query_expression
    : non_join_query_term                       { $$ = $1; }
    | query_expression TKUNION query_term       { $$ = N(NODE_UNION, {nd($1), nd($3)}); }
    ;

non_join_query_term
    : non_join_query_primary    { $$ = $1; }
    ;

non_join_query_primary
    : simple_table                          { $$ = $1; }
    | '(' non_join_query_expression ')'     { $$ = $2; }
    ;

query_term
    : non_join_query_term       { $$ = $1; }
    ;

simple_table
    : query_specification       { $$ = $1; }
    | table_value_constructor   { $$ = $1; }
    ;

order_by_clause
    : TKORDER TKBY sort_specification_list  { $$ = $3; }
    ;

sort_specification_list
    : sort_specification                                { $$ = $1; }
    | sort_specification_list ',' sort_specification    { $$ = N(NODE_LIST, {nd($1), nd($3)}); }
    ;

sort_specification
    : column_reference              { $$ = N(NODE_SORT_KEY, {nd($1), iv(TKASC)}); }
    | column_reference TKASC        { $$ = N(NODE_SORT_KEY, {nd($1), iv(TKASC)}); }
    | column_reference TKDESC       { $$ = N(NODE_SORT_KEY, {nd($1), iv(TKDESC)}); }
    ;

query_specification
    : TKSELECT opt_set_quantifier select_list table_expression
        { $$ = N(NODE_SELECT, {iv($2), nd($3), nd($4)}); }
    ;

opt_set_quantifier
    : %empty        { $$ = 0; }
    | TKALL         { $$ = TKALL; }
    | TKDISTINCT    { $$ = TKDISTINCT; }
    ;

select_list
    : '*'               { $$ = star(st); }
    | select_sublist    { $$ = $1; }
    ;

select_sublist
    : select_item                       { $$ = N(NODE_LIST, {nd($1), nd(nullptr)}); }
    | select_sublist ',' select_item    { $$ = N(NODE_LIST, {nd($1), nd($3)}); }
    ;

select_item
    : derived_column                { $$ = $1; }
    | TKIDENTIFIER '.' '*'          { $$ = N(NODE_QUALIFIED, {nd($1), nd(star(st))}); }
    ;

derived_column
    : value_expression                      { $$ = $1; }
    | value_expression TKIDENTIFIER         { $$ = N(NODE_ALIAS, {nd($1), nd($2)}); }
    | value_expression TKAS TKIDENTIFIER    { $$ = N(NODE_ALIAS, {nd($1), nd($3)}); }
    ;

value_expression
    : numeric_value_expression  { $$ = $1; }
    | string_value_expression   { $$ = $1; }
    | null_specification        { $$ = $1; }
    ;

value_expression_list
    : value_expression                              { $$ = $1; }
    | value_expression_list ',' value_expression    { $$ = N(NODE_LIST, {nd($1), nd($3)}); }
    ;

numeric_value_expression
    : term                                  { $$ = $1; }
    | numeric_value_expression '+' term     { $$ = N(NODE_ARITHMETIC, {iv('+'), nd($1), nd($3)}); }
    | numeric_value_expression '-' term     { $$ = N(NODE_ARITHMETIC, {iv('-'), nd($1), nd($3)}); }
    ;

term
    : factor                { $$ = $1; }
    | term '*' factor       { $$ = N(NODE_ARITHMETIC, {iv('*'), nd($1), nd($3)}); }
    | term '/' factor       { $$ = N(NODE_ARITHMETIC, {iv('/'), nd($1), nd($3)}); }
    ;

factor
    : numeric_primary       { $$ = $1; }
    ;

numeric_primary
    : value_expression_primary  { $$ = $1; }
    | numeric_value_function    { $$ = $1; }
    ;

value_expression_primary
    : unsigned_value_specification  { $$ = $1; }
    | column_reference              { $$ = $1; }
    | set_function_specification    { $$ = $1; }
    | scalar_subquery               { $$ = $1; }
    | case_expression               { $$ = $1; }
    | '(' value_expression ')'      { $$ = N(NODE_PARENS, {nd($2)}); }
    ;

unsigned_value_specification
    : unsigned_literal  { $$ = $1; }
    | TKPARAMETER       { $$ = $1; }
    ;

unsigned_literal
    : TKNUMBER          { $$ = $1; }
    | general_literal   { $$ = $1; }
    ;

general_literal
    : TKSTRING          { $$ = $1; }
    ;

column_reference_list
    : column_reference                              { $$ = $1; }
    | column_reference_list ',' column_reference    { $$ = N(NODE_LIST, {nd($1), nd($3)}); }
    ;

column_reference
    : TKIDENTIFIER                      { $$ = $1; }
    | TKIDENTIFIER '.' TKIDENTIFIER     { $$ = N(NODE_QUALIFIED, {nd($1), nd($3)}); }
    ;

set_function_specification
    : TKAVG '(' opt_set_quantifier value_expression ')'     { $$ = N(NODE_AGGREGATE, {iv(TKAVG), iv($3), nd($4)}); }
    | TKMAX '(' opt_set_quantifier value_expression ')'     { $$ = N(NODE_AGGREGATE, {iv(TKMAX), iv($3), nd($4)}); }
    | TKMIN '(' opt_set_quantifier value_expression ')'     { $$ = N(NODE_AGGREGATE, {iv(TKMIN), iv($3), nd($4)}); }
    | TKSUM '(' opt_set_quantifier value_expression ')'     { $$ = N(NODE_AGGREGATE, {iv(TKSUM), iv($3), nd($4)}); }
    | TKCOUNT '(' opt_set_quantifier value_expression ')'   { $$ = N(NODE_AGGREGATE, {iv(TKCOUNT), iv($3), nd($4)}); }
    | TKCOUNT '(' '*' ')'                                   { $$ = N(NODE_AGGREGATE, {iv(TKCOUNT), iv(0), nd(star(st))}); }
    ;

scalar_subquery
    : subquery      { $$ = $1; }
    ;

subquery
    : '(' subquery_expression ')'                   { $$ = N(NODE_PARENS, {nd($2)}); }
    | '(' subquery_expression order_by_clause ')'
        { $$ = N(NODE_PARENS, {nd(N(NODE_ORDER_BY, {nd($2), nd($3)}))}); }
    | '(' subquery_expression limit_clause ')'
        { $$ = N(NODE_PARENS, {nd(N(NODE_WITH_LIMIT, {nd($2), nd($3)}))}); }
    | '(' subquery_expression order_by_clause limit_clause ')'
        { $$ = N(NODE_PARENS, {nd(N(NODE_WITH_LIMIT, {nd(N(NODE_ORDER_BY, {nd($2), nd($3)})), nd($4)}))}); }
    ;

subquery_expression
    : query_specification                               { $$ = $1; }
    | subquery_expression TKUNION query_specification   { $$ = N(NODE_UNION, {nd($1), nd($3)}); }
    ;

case_expression
    : case_abbreviation     { $$ = $1; }
    ;

case_abbreviation
    : TKCOALESCE '(' value_expression_list ')'  { $$ = N(NODE_COALESCE, {nd($3)}); }
    | TKIF '(' search_condition ',' value_expression ',' value_expression ')'
        { $$ = N(NODE_IF, {nd($3), nd($5), nd($7)}); }
    ;

numeric_value_function
    : length_expression     { $$ = $1; }
    ;

length_expression
    : char_length_expression    { $$ = $1; }
    ;

char_length_expression
    : TKCHARLENGTH '(' string_value_expression ')'  { $$ = N(NODE_CHAR_LENGTH, {nd($3)}); }
    ;

string_value_expression
    : character_value_expression    { $$ = $1; }
    ;

character_value_expression
    : concatenation         { $$ = $1; }
    | character_factor      { $$ = $1; }
    ;

concatenation
    : character_value_expression TKCONCATOP character_factor    { $$ = N(NODE_CONCAT, {nd($1), nd($3)}); }
    ;

character_factor
    : character_primary     { $$ = $1; }
    ;

character_primary
    : value_expression_primary  { $$ = $1; }
    ;

table_expression
    : from_clause opt_where_clause opt_group_by_clause opt_having_clause
        { $$ = N(NODE_TABLE_EXPRESSION, {nd($1), nd($2), nd($3), nd($4)}); }
    ;

from_clause
    : TKFROM table_reference_list   { $$ = $2; }
    ;

opt_where_clause
    : %empty                        { $$ = nullptr; }
    | TKWHERE search_condition      { $$ = $2; }
    ;

opt_group_by_clause
    : %empty                                { $$ = nullptr; }
    | TKGROUP TKBY column_reference_list    { $$ = $3; }
    ;

opt_having_clause
    : %empty                        { $$ = nullptr; }
    | TKHAVING search_condition     { $$ = $2; }
    ;

limit_clause
    : TKLIMIT unsigned_value_specification      { $$ = N(NODE_LIMIT, {nd($2), nd(nullptr)}); }
    | TKLIMIT unsigned_value_specification ',' unsigned_value_specification
        { $$ = N(NODE_LIMIT, {nd($4), nd($2)}); }
    | TKLIMIT unsigned_value_specification TKOFFSET unsigned_value_specification
        { $$ = N(NODE_LIMIT, {nd($2), nd($4)}); }
    ;

table_reference_list
    : table_reference                           { $$ = $1; }
    | table_reference_list ',' table_reference  { $$ = N(NODE_LIST, {nd($1), nd($3)}); }
    ;

table_reference
    : table_name                            { $$ = $1; }
    | table_name TKIDENTIFIER               { $$ = N(NODE_ALIAS, {nd($1), nd($2)}); }
    | table_name TKAS TKIDENTIFIER          { $$ = N(NODE_ALIAS, {nd($1), nd($3)}); }
    | derived_table                         { $$ = $1; }
    | derived_table TKIDENTIFIER            { $$ = N(NODE_ALIAS, {nd($1), nd($2)}); }
    | derived_table TKAS TKIDENTIFIER       { $$ = N(NODE_ALIAS, {nd($1), nd($3)}); }
    | '(' table_reference_list ')'          { $$ = N(NODE_PARENS, {nd($2)}); }
    | joined_table                          { $$ = $1; }
    ;

table_name
    : TKIDENTIFIER                      { $$ = $1; }
    | TKIDENTIFIER '.' table_name       { $$ = N(NODE_QUALIFIED, {nd($1), nd($3)}); }
    ;

derived_table
    : subquery      { $$ = $1; }
    ;

joined_table
    : qualified_join            { $$ = $1; }
    | '(' joined_table ')'      { $$ = $2; }
    ;

qualified_join
    : table_reference opt_join_type TKJOIN table_reference join_specification
        { $$ = N(NODE_JOIN, {nd($1), iv($2), nd($4), nd($5)}); }
    ;

opt_join_type
    : %empty                    { $$ = 0; }
    | TKINNER                   { $$ = SQL_JOIN_INNER; }
    | TKOUTER                   { $$ = SQL_JOIN_OUTER; }
    | outer_join_type           { $$ = $1; }
    | outer_join_type TKOUTER   { $$ = $1 + SQL_JOIN_OUTER; }
    ;

outer_join_type
    : TKLEFT        { $$ = SQL_JOIN_LEFT; }
    | TKRIGHT       { $$ = SQL_JOIN_RIGHT; }
    | TKFULL        { $$ = SQL_JOIN_FULL; }
    ;

join_specification
    : join_condition    { $$ = $1; }
    ;

join_condition
    : TKON search_condition     { $$ = $2; }
    ;

search_condition
    : boolean_term                          { $$ = $1; }
    | search_condition TKOR boolean_term    { $$ = N(NODE_OR, {nd($1), nd($3)}); }
    ;

boolean_term
    : boolean_factor                        { $$ = $1; }
    | boolean_term TKAND boolean_factor     { $$ = N(NODE_AND, {nd($1), nd($3)}); }
    ;

boolean_factor
    : boolean_test              { $$ = $1; }
    | TKNOT boolean_test        { $$ = N(NODE_NOT, {nd($2)}); }
    ;

/* The truth value is kept as a third operand so that the writer can say it. */
boolean_test
    : boolean_primary                           { $$ = $1; }
    | boolean_primary TKIS truth_value          { $$ = N(NODE_IS, {nd($1), nd(nullptr), iv($3)}); }
    | boolean_primary TKIS TKNOT truth_value    { $$ = N(NODE_IS_NOT, {nd($1), nd(nullptr), iv($4)}); }
    ;

boolean_primary
    : predicate                     { $$ = $1; }
    | '(' search_condition ')'      { $$ = N(NODE_PARENS, {nd($2)}); }
    ;

predicate
    : comparison_predicate  { $$ = $1; }
    | in_predicate          { $$ = $1; }
    | like_predicate        { $$ = $1; }
    | null_predicate        { $$ = $1; }
    ;

in_predicate
    : row_value_constructor TKIN in_predicate_value     { $$ = N(NODE_IN, {iv(0), nd($1), nd($3)}); }
    | row_value_constructor TKNOTIN in_predicate_value  { $$ = N(NODE_IN, {iv(1), nd($1), nd($3)}); }
    ;

in_predicate_value
    : table_subquery            { $$ = $1; }
    | '(' in_value_list ')'     { $$ = N(NODE_PARENS, {nd($2)}); }
    ;

table_subquery
    : subquery      { $$ = $1; }
    ;

in_value_list
    : value_expression_list     { $$ = $1; }
    ;

comparison_predicate
    : row_value_constructor comp_op row_value_constructor   { $$ = N(NODE_COMPARISON, {iv($2), nd($1), nd($3)}); }
    ;

like_predicate
    : match_value TKLIKE pattern        { $$ = N(NODE_LIKE, {nd($1), nd($3)}); }
    | match_value TKNOTLIKE pattern     { $$ = N(NODE_NOT_LIKE, {nd($1), nd($3)}); }
    ;

match_value
    : character_value_expression    { $$ = $1; }
    ;

pattern
    : character_value_expression    { $$ = $1; }
    ;

null_predicate
    : row_value_constructor TKIS TKNULL         { $$ = N(NODE_IS, {nd($1), nd(st->makeNode(NODE_NULL)), iv(0)}); }
    | row_value_constructor TKIS TKNOT TKNULL   { $$ = N(NODE_IS_NOT, {nd($1), nd(st->makeNode(NODE_NULL)), iv(0)}); }
    ;

comp_op
    : TKCOMPARISON  { $$ = $1; }
    | '='           { $$ = '='; }
    | '>'           { $$ = '>'; }
    | '<'           { $$ = '<'; }
    ;

row_value_constructor
    : row_value_constructor_element     { $$ = $1; }
    ;

row_value_constructor_element
    : value_expression      { $$ = $1; }
    ;

null_specification
    : TKNULL        { $$ = st->makeNode(NODE_NULL); }
    ;

truth_value
    : TKTRUE        { $$ = TKTRUE; }
    | TKFALSE       { $$ = TKFALSE; }
    | TKUNKNOWN     { $$ = TKUNKNOWN; }
    ;

delete_statement
    : TKDELETE TKFROM table_name opt_where_clause
        { $$ = N(NODE_DELETE, {nd($3), nd($4)}); }
    | TKDELETE TKFROM table_name opt_where_clause limit_clause
        { $$ = N(NODE_WITH_LIMIT, {nd(N(NODE_DELETE, {nd($3), nd($4)})), nd($5)}); }
    | TKDELETE TKFROM table_name opt_where_clause order_by_clause limit_clause
        { $$ = N(NODE_WITH_LIMIT, {nd(N(NODE_ORDER_BY, {nd(N(NODE_DELETE, {nd($3), nd($4)})), nd($5)})), nd($6)}); }
    ;

insert_statement
    : TKINSERT TKINTO table_name insert_columns_and_source  { $$ = N(NODE_INSERT, {nd($3), nd($4)}); }
    ;

insert_columns_and_source
    : '(' insert_column_list ')' query_expression   { $$ = N(NODE_INSERT_COLUMNS, {nd($2), nd($4)}); }
    | query_expression                              { $$ = $1; }
    ;

insert_column_list
    : column_name_list      { $$ = $1; }
    ;

column_name_list
    : column_name                           { $$ = $1; }
    | column_name_list ',' column_name      { $$ = N(NODE_LIST, {nd($1), nd($3)}); }
    ;

column_name
    : TKIDENTIFIER      { $$ = $1; }
    ;

update_statement
    : TKUPDATE table_name TKSET set_clause_list opt_where_clause
        { $$ = N(NODE_UPDATE, {nd($2), nd($4), nd($5)}); }
    | TKUPDATE table_name TKSET set_clause_list opt_where_clause limit_clause
        { $$ = N(NODE_WITH_LIMIT, {nd(N(NODE_UPDATE, {nd($2), nd($4), nd($5)})), nd($6)}); }
    ;

set_clause_list
    : set_clause                        { $$ = $1; }
    | set_clause_list ',' set_clause    { $$ = N(NODE_LIST, {nd($1), nd($3)}); }
    ;

set_clause
    : column_name '=' update_source     { $$ = N(NODE_ASSIGNMENT, {nd($1), nd($3)}); }
    ;

update_source
    : value_expression      { $$ = $1; }
    ;

table_value_constructor
    : TKVALUES table_value_constructor_list     { $$ = N(NODE_VALUES, {nd($2)}); }
    ;

table_value_constructor_list
    : '(' row_value_constructor_list ')'        { $$ = N(NODE_PARENS, {nd($2)}); }
    | table_value_constructor_list ',' '(' row_value_constructor_list ')'
        { $$ = N(NODE_LIST, {nd($1), nd(N(NODE_PARENS, {nd($4)}))}); }
    ;

row_value_constructor_list
    : row_value_constructor_element                                 { $$ = $1; }
    | row_value_constructor_list ',' row_value_constructor_element  { $$ = N(NODE_LIST, {nd($1), nd($3)}); }
    ;

begin_statement
    : TKBEGIN       { $$ = st->makeNode(NODE_BEGIN); }
    ;

commit_statement
    : TKCOMMIT      { $$ = st->makeNode(NODE_COMMIT); }
    ;

rollback_statement
    : TKROLLBACK    { $$ = st->makeNode(NODE_ROLLBACK); }
    ;

alter_table_statement
    : TKALTER TKTABLE table_name alter_table_action     { $$ = N(NODE_ALTER_TABLE, {nd($3), nd($4)}); }
    ;

alter_table_action
    : add_column_definition     { $$ = $1; }
    | rename_table_definition   { $$ = $1; }
    ;

add_column_definition
    : TKADD TKCOLUMN column_def     { $$ = N(NODE_ADD_COLUMN, {nd($3)}); }
    | TKADD column_def              { $$ = N(NODE_ADD_COLUMN, {nd($2)}); }
    ;

rename_table_definition
    : TKRENAME table_name       { $$ = N(NODE_RENAME, {nd($2)}); }
    ;

drop_table_statement
    : TKDROP TKTABLE TKIF TKEXISTS table_name   { $$ = N(NODE_DROP, {iv(TKTABLE), nd($5), iv(1), nd(nullptr)}); }
    | TKDROP TKTABLE table_name                 { $$ = N(NODE_DROP, {iv(TKTABLE), nd($3), iv(0), nd(nullptr)}); }
    ;

table_definition
    : TKCREATE TKTABLE TKIF TKNOT TKEXISTS table_name '(' table_element_list ')'
        { $$ = N(NODE_CREATE_TABLE, {nd($6), nd($8), iv(1)}); }
    | TKCREATE TKTABLE table_name '(' table_element_list ')'
        { $$ = N(NODE_CREATE_TABLE, {nd($3), nd($5), iv(0)}); }
    ;

table_element_list
    : table_element                         { $$ = $1; }
    | table_element_list ',' table_element  { $$ = N(NODE_LIST, {nd($1), nd($3)}); }
    ;

table_element
    : column_def                { $$ = $1; }
    | table_constraint_def      { $$ = $1; }
    ;

table_constraint_def
    : TKPRIMARY TKKEY '(' column_name_list ')'      { $$ = N(NODE_PRIMARY_KEY, {iv(1), nd($4)}); }
    | TKFOREIGN TKKEY '(' column_name_list ')' TKREFERENCES table_name '(' column_name_list ')' TKON TKDELETE referential_action
        { $$ = N(NODE_FOREIGN_KEY, {nd($4), nd($7), nd($9), iv($13)}); }
    ;

referential_action
    : TKCASCADE         { $$ = 1; }
    | TKRESTRICT        { $$ = 2; }
    | TKSET TKNULL      { $$ = 3; }
    ;

column_def
    : column_name data_type auto_increment_clause default_clause primary_key_clause not_null_clause
        { $$ = N(NODE_COLUMN_DEF, {nd($1), nd($2), nd($4), iv($5), iv($6), iv($3)}); }
    | column_name data_type auto_increment_clause primary_key_clause not_null_clause
        { $$ = N(NODE_COLUMN_DEF, {nd($1), nd($2), nd(nullptr), iv($4), iv($5), iv($3)}); }
    ;

data_type
    : TKINTEGER data_type_unsigned      { $$ = N(NODE_DATA_TYPE, {iv(TKINTEGER), nd(nullptr), iv($2)}); }
    | TKSMALLINT data_type_unsigned     { $$ = N(NODE_DATA_TYPE, {iv(TKSMALLINT), nd(nullptr), iv($2)}); }
    | TKTINYINT data_type_unsigned      { $$ = N(NODE_DATA_TYPE, {iv(TKTINYINT), nd(nullptr), iv($2)}); }
    | TKBIGINT data_type_unsigned       { $$ = N(NODE_DATA_TYPE, {iv(TKBIGINT), nd(nullptr), iv($2)}); }
    | TKVARCHAR '(' TKNUMBER ')'        { $$ = N(NODE_DATA_TYPE, {iv(TKVARCHAR), nd($3), iv(0)}); }
    | TKDATETIME                        { $$ = N(NODE_DATA_TYPE, {iv(TKDATETIME), nd(nullptr), iv(0)}); }
    | TKTEXT                            { $$ = N(NODE_DATA_TYPE, {iv(TKTEXT), nd(nullptr), iv(0)}); }
    | TKFLOAT                           { $$ = N(NODE_DATA_TYPE, {iv(TKFLOAT), nd(nullptr), iv(0)}); }
    | TKDOUBLE                          { $$ = N(NODE_DATA_TYPE, {iv(TKDOUBLE), nd(nullptr), iv(0)}); }
    ;

data_type_unsigned
    : TKUNSIGNED    { $$ = 1; }
    | %empty        { $$ = 0; }
    ;

default_clause
    : TKDEFAULT unsigned_literal    { $$ = $2; }
    | TKDEFAULT TKNULL              { $$ = st->makeNode(NODE_NULL); }
    ;

not_null_clause
    : TKNOT TKNULL      { $$ = 1; }
    | %empty            { $$ = 0; }
    ;

primary_key_clause
    : TKPRIMARY TKKEY   { $$ = 1; }
    | %empty            { $$ = 0; }
    ;

auto_increment_clause
    : TKAUTOINCREMENT   { $$ = 1; }
    | %empty            { $$ = 0; }
    ;

index_definition
    : TKCREATE TKUNIQUE TKINDEX index_name TKON table_name '(' column_name_list ')'
        { $$ = N(NODE_CREATE_INDEX, {iv(1), nd($4), nd($6), nd($8), iv(0)}); }
    | TKCREATE TKUNIQUE TKINDEX TKIF TKNOT TKEXISTS index_name TKON table_name '(' column_name_list ')'
        { $$ = N(NODE_CREATE_INDEX, {iv(1), nd($7), nd($9), nd($11), iv(1)}); }
    | TKCREATE TKINDEX index_name TKON table_name '(' column_name_list ')'
        { $$ = N(NODE_CREATE_INDEX, {iv(0), nd($3), nd($5), nd($7), iv(0)}); }
    ;

drop_index_statement
    : TKDROP TKINDEX TKIF TKEXISTS index_name TKON table_name
        { $$ = N(NODE_DROP, {iv(TKINDEX), nd($5), iv(1), nd($7)}); }
    | TKDROP TKINDEX index_name TKON table_name
        { $$ = N(NODE_DROP, {iv(TKINDEX), nd($3), iv(0), nd($5)}); }
    ;

index_name
    : TKIDENTIFIER      { $$ = $1; }
    ;

%%
