// Simplified Chinese texts of the page; the same keys as the English set.
import type en from './en';

const zh_CN: typeof en = {
  nav: {
    home: '首页',
    history: '历史记录',
    server: '服务端 {{ip}}',
  },
  home: {
    title: '发现的设备',
    refresh: '刷新',
    refreshing: '刷新中\u2026',
    duration_label: '测试时长\uFF08上传 + 下载\uFF09',
    peers_label: '当前网络中的设备',
  },
  peers: {
    empty_title: '未发现设备',
    empty_desc: '请确保同一网络中的其他设备也在运行 Korimbel\u3002',
    start_test: '开始测试',
  },
  test: {
    phase_latency: '\u25CE 延迟',
    phase_upload: '\u2191 上传',
    phase_download: '\u2193 下载',
    latency_note: '正在测量延迟\uFF0820 次 Ping\uFF09\u2026',
    speed_note: '上传 {{duration}} 秒 + 下载 {{duration}} 秒\uFF0C请稍候\u2026',
    failed_title: '测试失败',
    back_home: '返回首页',
  },
  results: {
    title: '测试结果',
    upload: '\u2191 上传',
    download: '\u2193 下载',
    latency_avg: '\u25CE 延迟\uFF08平均\uFF09',
    latency_detail: '延迟 最小 / 平均 / 最大',
    jitter: '抖动',
    peer: '目标设备',
    ip: 'IP 地址',
    duration: '时长',
    tested_at: '测试时间',
    test_again: '再次测试',
    view_history: '查看历史',
  },
  history: {
    title: '历史记录\uFF08{{count}}\uFF09',
    export_csv: '导出 CSV',
    clear_all: '清除全部',
    confirm_clear: '确定删除所有历史记录\uFF1F此操作无法撤销\u3002',
    empty_title: '暂无记录',
    empty_desc: '运行一次速度测试后\uFF0C结果将显示在这里\u3002',
    load_failed: '无法读取历史记录\uFF1A{{error}}',
    export_failed: '无法导出历史记录\uFF1A{{error}}',
    clear_failed: '无法清除历史记录\uFF1A{{error}}',
    col_date: '日期',
    col_peer: '设备',
    col_ip: 'IP',
    col_upload: '上传',
    col_download: '下载',
    col_latency: '延迟',
    col_duration: '时长',
  },
};

export default zh_CN;
